// What the credential store needs of the operating system: the crash-safe
// replacement of a private file, the removal of what interrupted replacements
// left behind, and an exclusive lock between processes.
//
// One implementation per platform (store_files_posix.cpp,
// store_files_windows.cpp); nothing else in the module makes system calls.
// Paths are path-like Python objects; failures are raised as Python
// exceptions.
#pragma once

#include <cstdint>

#include "ref.h"

namespace vaultkeep::os {

// Writes the bytes-like `data` to a new file beside `path`, readable and
// writable by the owner only whatever the umask (`mode`, where the platform
// has mode bits), flushes it to disk and moves it over `path` in one step,
// replacing a file already there. On failure the new file is removed, `path`
// is left as it was, and OSError naming `path` is raised.
bool replace_file_privately(frame::Borrowed path, frame::Borrowed data, int mode);

// Removes, from the directory of `path`, the new files of replacements of
// `path` that never completed (a writer killed mid-write), and nothing else.
// Meant to run while no other writer can be mid-write. OSError on failure.
bool remove_replacement_leftovers(frame::Borrowed path);

// An open lock file: a file descriptor, or a Windows file handle.
using LockFile = std::intptr_t;
inline constexpr LockFile no_lock_file = -1;

// Opens the lock file at `path`, creating it readable and writable by the
// owner only; it is never deleted. OSError on failure (and no_lock_file).
LockFile open_lock_file(frame::Borrowed path);

// Takes the exclusive lock of `file`, waiting at most `timeout_ms`
// milliseconds with the interpreter lock released. Other processes wait for
// it, and so do other threads of this process, which open the file anew.
// Returns 1 once taken, 0 when the time ran out (nothing raised), -1 with
// OSError naming `path` raised on other failures.
int lock_exclusively(LockFile file, frame::Borrowed path, int timeout_ms);

// Gives up the lock, if held, and closes the file. Never fails.
void close_lock_file(LockFile file);

}  // namespace vaultkeep::os
