// What the credential store needs of the operating system: reading its files
// safely, the crash-safe replacement of a private file, the removal of what
// interrupted writes left behind, and an exclusive lock between processes.
//
// Plain C++ over native paths, with one implementation per platform
// (store_files_posix.cpp, store_files_windows.cpp); nothing else in the
// module makes system calls. Failures are returned, never thrown (only
// std::bad_alloc leaves these functions), and nothing here touches Python:
// store_files_python.h turns path-like objects into native paths and
// failures into OSError. Every call may block on the file system, so callers
// release the interpreter lock around them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vaultkeep::os {

using Path = std::filesystem::path;

// Why an operation failed: the system's error code (errno on POSIX, a Win32
// error code on Windows), with a reason of our own where the system's message
// for it would mislead, and the file it concerns when that is not the one the
// operation was asked about.
struct Failure {
  int code = 0;
  const char* reason = nullptr;  // nullptr: the system's message for `code`
  Path file;                     // empty: the file the operation was asked about
  // Windows: the errno the failure stands for where none of the Win32 codes
  // does: a directory in a file's place, which Windows reports as access
  // denied, is EISDIR, as on POSIX. 0: the errno that `code` maps to.
  int errno_code = 0;

  explicit operator bool() const { return code != 0; }
};

// An open file's identity: the device (volume) and the file's number on it,
// which on Windows takes 128 bits (ReFS) and is 64 bits elsewhere.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t index_high = 0;
  bool operator==(const FileId&) const = default;
};

// An open file, closed when this goes.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != closed; }
  std::intptr_t handle() const { return handle_; }

  static constexpr std::intptr_t closed = -1;

 private:
  std::intptr_t handle_ = closed;  // a file descriptor, or a Windows HANDLE
};

// ---- reading -----------------------------------------------------------------------

// Reads the file at `path` whole, following a symbolic link, into `content`,
// and keeps it open in `file`. The open never blocks and never makes a
// terminal the controlling one; anything but a regular file (a FIFO, a device,
// a socket, a directory) fails at once, and so does a file of more than
// `limit` bytes.
Failure read_regular_file(const Path& path, std::size_t limit, File& file, std::string& content);

// Opens the file at `path` (following a symbolic link) only to hold on to
// its identity: nothing is read, nothing blocks, no device acts on the open.
Failure open_for_identity(const Path& path, File& file);

// Whether `path` (following a symbolic link) names the file that `file` has
// open: false once it was removed or replaced.
Failure names_open_file(const Path& path, const File& file, bool& same);

// ---- private files ---------------------------------------------------------------------

// A private file is readable and writable by the current user alone, from the
// moment it exists: on POSIX it is created with `mode` (whatever the umask);
// on Windows, where mode bits keep nobody out, it is created with an access
// list of its own that grants access to the current user and the system
// account only, whatever the directory's list would hand down.

// How long replace_privately keeps trying while the target is held open by
// another program in a way that forbids replacing it (on Windows: opened
// without delete sharing, as Python's open() and many scanners do).
inline constexpr std::chrono::milliseconds replace_patience{5'000};

// The reason of a failure that ends a wait because `interrupted` said to stop;
// one array, so that its address tells it in every file.
inline constexpr char interrupted_reason[] = "interrupted";

// Writes `data` to a new private file beside `target`, flushes it to the disk
// and moves it over `target` in one step, replacing a file already there (a
// read-only one too, as a rename does on POSIX). A target held open as above
// is tried again, in growing pauses, for `patience`, asking `interrupted` (if
// given) between them whether to stop; then the failure names `target`, or
// has interrupted_reason. Any other refusal fails at once. On failure the new
// file is gone and `target` is as it was.
Failure replace_privately(const Path& target, std::span<const std::byte> data, unsigned mode,
                          std::chrono::milliseconds patience = replace_patience,
                          const std::function<bool()>& interrupted = {});

// Creates the private file `path`, which must not exist yet (not even as a
// symbolic link), holding `data`, flushed to the disk. On failure nothing is
// left at `path`.
Failure create_privately(const Path& path, std::span<const std::byte> data, unsigned mode);

// The names of the new files that writes of a target leave behind when they
// are interrupted, beside the target:
enum class Staging {
  replacement,   // replace_privately: "." + name + "." + six letters or digits
  key_creation,  // the key's creation: "." + name + "." + 16 hex digits + ".new"
};

// Removes, from the directory of `target`, the regular files whose names are
// staging names of `kind` for `target` (read-only ones too, as unlink does on
// POSIX), and nothing else: not a directory, link or other file of such a
// name. Meant to run while no writer of `target` is mid-write. Returns a
// failure naming each leftover that could not be removed, or one naming the
// directory when it could not be read.
std::vector<Failure> remove_leftovers(const Path& target, Staging kind);

// Makes a change to the names in the directory holding `path` (a removal, a
// rename) durable: syncs that directory. On Windows, a request that the file
// system may refuse; see store_files_windows.cpp.
Failure sync_directory_of(const Path& path);

// ---- the store directory -----------------------------------------------------------------

// Whether a directory is kept private by an access list (Windows) rather than
// by its mode bits, which the store sets through Python.
#ifdef _WIN32
inline constexpr bool private_by_access_list = true;
#else
inline constexpr bool private_by_access_list = false;
#endif

// Whether `path` names an existing directory (following links); false also
// when that cannot be told.
bool is_directory(const Path& path);

// Where private_by_access_list: gives `directory` a protected access list that
// grants full access to the current user and the system account only, and is
// handed down to everything created in it; refuses a directory owned by
// another user, as chmod does on POSIX. Elsewhere does nothing.
Failure make_directory_private(const Path& directory);

// ---- the lock ------------------------------------------------------------------------

// An open lock file. A process forked while one is open does not inherit it:
// the child closes its copy at once (so that the lock ends with the parent's
// operation), and the LockFile objects it inherits report lost_to_fork().
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept
      : handle_(std::exchange(other.handle_, File::closed)),
        id_(other.id_),
        generation_(other.generation_) {}
  LockFile& operator=(LockFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, File::closed);
      id_ = other.id_;
      generation_ = other.generation_;
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(); }

  bool is_open() const { return handle_ != File::closed; }
  std::intptr_t handle() const { return handle_; }
  const FileId& id() const { return id_; }
  // True in a forked child for a lock file its parent had open: the child
  // holds no lock through it, and must not act as if it did.
  bool lost_to_fork() const;

 private:
  friend Failure open_lock_file(const Path& path, LockFile& out);
  void close();

  std::intptr_t handle_ = File::closed;
  FileId id_;
  std::uint64_t generation_ = 0;  // the process's fork generation when opened
};

// Opens the lock file at `path`, creating it private; it is never deleted. A
// symbolic link at `path` is refused, not followed; so is anything but a
// regular file owned by the current user. A lock file with looser permissions
// (or access list) is made private again.
Failure open_lock_file(const Path& path, LockFile& out);

enum class Wait {
  taken,
  timed_out,
  interrupted,   // `interrupted` said to stop
  lost_to_fork,  // `interrupted` forked the process, and this is the child
};

// Takes the exclusive lock of `file`, waiting at most `timeout`, and asking
// `interrupted` between short slices of the wait (it runs on the waiting
// thread) whether to stop waiting. Other processes wait for the lock, and so
// do other threads of this process, which open the lock file anew. Waiters are
// served about in turn, so a writer in a loop cannot starve one. On POSIX a
// wait that ends without the lock may stay queued for it a while (and lets go
// of it as soon as it gets it): close `file` then, rather than wait through it
// again. (Windows calls its wait off before this returns.) Closing `file`
// never waits for the holder.
Failure lock_exclusively(LockFile& file, std::chrono::milliseconds timeout,
                         const std::function<bool()>& interrupted, Wait& outcome);

// How often `interrupted` is asked while waiting.
inline constexpr std::chrono::milliseconds interrupt_check_interval{50};

// Whether `path` (not following a symbolic link) still names the lock file
// that `file` has open: a lock taken on a file that was removed or replaced
// meanwhile excludes nobody.
Failure names_lock_file(const Path& path, const LockFile& file, bool& same);

}  // namespace vaultkeep::os
