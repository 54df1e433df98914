// The store's system calls on Windows.
//
// Paths go to the wide-character API as UTF-16, so that a profile path
// outside the ANSI code page (a user name in Chinese, say) works. There are no
// mode bits to set: the store lives in the user's profile, whose access
// control list already keeps other users out, and new files inherit it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store_files.h"

namespace vaultkeep::os {

namespace {

static_assert(sizeof(HANDLE) == sizeof(std::intptr_t), "a File holds a HANDLE");

// New files are named ".<name>." and six letters or digits, beside their
// target, as on POSIX. CREATE_NEW refuses a name already taken, so the names
// need not be secret: a taken one costs another attempt.
constexpr std::size_t suffix_length = 6;
constexpr int naming_attempts = 100;
constexpr std::wstring_view suffix_alphabet =
    L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// How long a replacement waits for a target that another process holds open
// without sharing deletion (a virus scanner or an indexer looking at the file
// we just wrote, a reader outside the store's lock).
constexpr ULONGLONG replace_patience_ms = 500;

constexpr const char* not_regular_reason = "not a regular file";

Failure system_failure(DWORD code) { return Failure{static_cast<int>(code), nullptr, {}}; }
Failure last_failure() { return system_failure(GetLastError()); }

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t as_integer(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

Path directory_of(const Path& path) {
  Path directory = path.parent_path();
  return directory.empty() ? Path(L".") : directory;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
}

// Letters and digits for new files' names, from a generator seeded by the
// clock, the process and the thread (splitmix64).
class NameSuffixes {
 public:
  NameSuffixes() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state_ = static_cast<std::uint64_t>(now.QuadPart) ^
             (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId();
  }

  // Overwrites the last suffix_length characters of `name`.
  void fill(std::wstring& name) {
    for (std::size_t i = name.size() - suffix_length; i < name.size(); ++i) {
      name[i] = suffix_alphabet[next() % suffix_alphabet.size()];
    }
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

// Creates the new file under a name not yet taken, written into `staging`
// (which holds ".<name>." and room for the suffix). INVALID_HANDLE_VALUE and
// `error` on failure.
HANDLE create_staging_file(std::wstring& staging, DWORD& error) {
  NameSuffixes suffixes;
  for (int attempt = 0; attempt < naming_attempts; ++attempt) {
    suffixes.fill(staging);
    const HANDLE file = CreateFileW(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

DWORD write_all(HANDLE file, const std::byte* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

// Moves `from` over `to` in one step, as os.replace does; write-through, so
// that the new name is on the disk when this returns.
DWORD move_over(const std::wstring& from, const std::wstring& to) {
  const ULONGLONG start = GetTickCount64();
  DWORD pause_ms = 1;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    const bool held_open = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held_open || GetTickCount64() - start >= replace_patience_ms) return error;
    Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 32);
  }
}

bool is_staging_name(std::wstring_view entry, std::wstring_view name, Staging kind) {
  // "." + name + "." + a suffix of `length` characters + `ending`
  const std::size_t length = kind == Staging::replacement ? suffix_length : 16;
  const std::wstring_view ending = kind == Staging::replacement ? L"" : L".new";
  const std::size_t prefix = name.size() + 2;
  if (entry.size() != prefix + length + ending.size()) return false;
  if (entry[0] != L'.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != L'.') {
    return false;
  }
  if (entry.substr(prefix + length) != ending) return false;
  for (const wchar_t c : entry.substr(prefix, length)) {
    const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
    const bool alnum = hex || (c >= L'g' && c <= L'z') || (c >= L'A' && c <= L'Z');
    if (!(kind == Staging::replacement ? alnum : hex)) return false;
  }
  return true;
}

// The lock covers the whole file's range (Windows locks byte ranges; the
// lock file holds no bytes, and a lock may lie beyond the end of the file).
bool lock_range(HANDLE file, DWORD flags) {
  OVERLAPPED from_start{};
  return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from_start) != 0;
}

void unlock_range(HANDLE file) {
  OVERLAPPED from_start{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from_start);
}

}  // namespace

// ---- File ----------------------------------------------------------------------------

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, closed);
  }
  return *this;
}

File::~File() {
  if (is_open()) CloseHandle(as_handle(handle_));
}

// ---- reading -------------------------------------------------------------------------

Failure read_regular_file(const Path& path, std::size_t limit, File& file, std::string& content) {
  // Shared for writing and deletion, as Python's open() is not: a reader
  // never stands in the way of a replacement.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  File opened(as_integer(handle));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK)
    return Failure{ERROR_INVALID_FUNCTION, not_regular_reason, {}};
  if (!GetFileInformationByHandle(handle, &info)) return last_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return system_failure(ERROR_DIRECTORY);
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return system_failure(ERROR_FILE_TOO_LARGE);

  const std::size_t cap = limit + 1;
  content.assign(std::min(static_cast<std::size_t>(size) + 1, cap), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == cap) return system_failure(ERROR_FILE_TOO_LARGE);
      content.resize(std::min(cap, filled * 2));
    }
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, content.data() + filled, chunk, &got, nullptr)) return last_failure();
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  file = std::move(opened);
  return {};
}

Failure open_for_identity(const Path& path, File& file) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  file = File(as_integer(handle));
  return {};
}

namespace {

// Whether `path` names the file open as `handle`: false once the name is gone
// or holds another file.
Failure names_handle(const Path& path, HANDLE handle, DWORD open_flags, bool& same) {
  const HANDLE named = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | open_flags, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return system_failure(error);
    }
    same = false;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION by_name;
  BY_HANDLE_FILE_INFORMATION by_handle;
  const bool known =
      GetFileInformationByHandle(named, &by_name) && GetFileInformationByHandle(handle, &by_handle);
  const DWORD error = known ? ERROR_SUCCESS : GetLastError();
  CloseHandle(named);
  if (!known) return system_failure(error);
  same = id_of(by_name) == id_of(by_handle);
  return {};
}

}  // namespace

Failure names_open_file(const Path& path, const File& file, bool& same) {
  return names_handle(path, as_handle(file.handle()), 0, same);
}

// ---- replacing a private file --------------------------------------------------------

Failure replace_privately(const Path& target, std::span<const std::byte> data, unsigned /*mode*/) {
  // No mode bits here: the profile's access control list, which the new file
  // inherits, is what keeps the file private.
  std::wstring staging = (directory_of(target) / (L"." + target.filename().wstring() + L"." +
                                                  std::wstring(suffix_length, L'0')))
                             .wstring();
  DWORD error = ERROR_SUCCESS;
  const HANDLE file = create_staging_file(staging, error);
  if (file == INVALID_HANDLE_VALUE) return system_failure(error);
  error = write_all(file, data.data(), data.size());
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS) error = move_over(staging, target.wstring());
  if (error != ERROR_SUCCESS) DeleteFileW(staging.c_str());
  return system_failure(error);
}

std::vector<Failure> remove_leftovers(const Path& target, Staging kind) {
  std::vector<Failure> failures;
  const Path directory = directory_of(target);
  const std::wstring name = target.filename().wstring();
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW((directory / L"*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      failures.push_back(Failure{static_cast<int>(error), nullptr, directory});
    }
    return failures;
  }
  do {
    // Only plain files: a directory or link of such a name is somebody else's.
    const DWORD not_plain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((entry.dwFileAttributes & not_plain) != 0) continue;
    if (!is_staging_name(entry.cFileName, name, kind)) continue;
    const Path leftover = directory / entry.cFileName;
    if (!DeleteFileW(leftover.c_str())) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) {
        failures.push_back(Failure{static_cast<int>(error), nullptr, leftover});
      }
    }
  } while (FindNextFileW(search, &entry));
  const DWORD end = GetLastError();
  if (end != ERROR_NO_MORE_FILES)
    failures.push_back(Failure{static_cast<int>(end), nullptr, directory});
  FindClose(search);
  return failures;
}

Failure sync_directory_of(const Path& /*path*/) {
  // Windows offers no flush of a directory's entries to an unprivileged
  // process; the file systems it uses journal them.
  return {};
}

// ---- the lock ------------------------------------------------------------------------

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, File::closed)),
      id_(other.id_),
      generation_(other.generation_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, File::closed);
    id_ = other.id_;
    generation_ = other.generation_;
  }
  return *this;
}

LockFile::~LockFile() { close(); }

// Windows has no fork: a child process starts with nothing of ours.
bool LockFile::lost_to_fork() const { return false; }

void LockFile::close() {
  if (!is_open()) return;
  const HANDLE handle = as_handle(std::exchange(handle_, File::closed));
  // Closing alone would release the lock only when the system gets round to
  // it; unlocking first hands it to the next writer at once. Unlocking a
  // lock not held fails harmlessly.
  unlock_range(handle);
  CloseHandle(handle);
}

Failure open_lock_file(const Path& path, LockFile& out) {
  // Shared for reading, writing and deletion: the lock, not the open, is
  // what excludes. A reparse point (a symbolic link) at the name is opened
  // itself, not followed, and refused below. The handle is not inherited by
  // child processes.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  BY_HANDLE_FILE_INFORMATION info;
  Failure refused;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    refused = Failure{ERROR_INVALID_FUNCTION, not_regular_reason, {}};
  } else if (!GetFileInformationByHandle(handle, &info)) {
    refused = last_failure();
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
             0) {
    refused = Failure{ERROR_INVALID_FUNCTION, not_regular_reason, {}};
  }
  if (refused) {
    CloseHandle(handle);
    return refused;
  }
  out = LockFile();
  out.handle_ = as_integer(handle);
  out.id_ = id_of(info);
  return {};
}

Failure names_lock_file(const Path& path, const LockFile& file, bool& same) {
  return names_handle(path, as_handle(file.handle()), FILE_FLAG_OPEN_REPARSE_POINT, same);
}

Failure lock_exclusively(LockFile& file, std::chrono::milliseconds timeout,
                         const std::function<bool()>& interrupted, Wait& outcome) {
  const HANDLE handle = as_handle(file.handle());
  const ULONGLONG limit_ms = static_cast<ULONGLONG>(std::max<std::int64_t>(timeout.count(), 0));
  const ULONGLONG check_ms = static_cast<ULONGLONG>(interrupt_check_interval.count());
  // Byte-range locks belong to the handle, so another handle of this process
  // (another thread's open of the file) waits like another process. Waiting is
  // measured on the clock: Sleep rounds up to the system's timer tick.
  const ULONGLONG start = GetTickCount64();
  ULONGLONG asked = start;
  DWORD pause_ms = 1;
  for (;;) {
    if (lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
      outcome = Wait::taken;
      return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION) return system_failure(error);
    const ULONGLONG now = GetTickCount64();
    if (now - start >= limit_ms) {
      outcome = Wait::timed_out;
      return {};
    }
    if (now - asked >= check_ms) {
      asked = now;
      if (interrupted()) {
        outcome = Wait::interrupted;
        return {};
      }
    }
    Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 32);
  }
}

}  // namespace vaultkeep::os
