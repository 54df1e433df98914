// What the Windows files of the store's platform layer share.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "store_files.h"

namespace vaultkeep::os::windows {

static_assert(sizeof(HANDLE) == sizeof(std::intptr_t), "a File holds a HANDLE");

inline Failure system_failure(DWORD code) { return Failure{static_cast<int>(code), nullptr, {}}; }
inline Failure last_failure() { return system_failure(GetLastError()); }

inline HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline std::intptr_t as_integer(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// A directory where a file is wanted: Windows says access denied, which
// Python would report as PermissionError; POSIX says EISDIR.
inline Failure directory_in_the_way() {
  return Failure{ERROR_ACCESS_DENIED, "Is a directory", {}, EISDIR};
}

// A device, a pipe, a directory or a link where a regular file is wanted.
inline Failure not_a_regular_file() {
  return Failure{ERROR_INVALID_FUNCTION, "not a regular file", {}};
}

// A file or directory of another user's, which the store does not take for
// its own.
inline Failure owned_by_another_user() {
  return Failure{ERROR_ACCESS_DENIED, "owned by another user", {}};
}

// The identity of the file open as `handle`: its volume's serial number and
// its 128-bit file id, unique on ReFS too, where the 64-bit file index is
// not; the 64-bit index where the system or the file system offers no more.
Failure identity_of(HANDLE handle, FileId& id);

// The text of `path` to hand to the wide-character API: the full path, as
// Windows would resolve it against the current directory, and in its verbatim
// form ("\\?\C:\...", "\\?\UNC\server\share\...") once it is too long for the
// classic limit of 260 characters, which the verbatim form lifts without any
// setting of the machine's. Paths that are verbatim or devices already, and
// paths Windows cannot resolve, are given as they are.
std::wstring system_path(const Path& path);

// Whether `path` names the file open as `handle` (opened with `open_flags`
// besides those for reading its attributes): false once the name is gone,
// holds another file, or belongs to a file removed while still open.
Failure names_handle(const Path& path, HANDLE handle, DWORD open_flags, bool& same);

}  // namespace vaultkeep::os::windows
