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
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "store_files.h"

namespace vaultkeep::os {

namespace {

using frame::Borrowed;
using frame::Ref;

static_assert(sizeof(HANDLE) == sizeof(LockFile), "a LockFile holds a HANDLE");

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

// Runs `work` with the interpreter lock released. `work` makes system calls
// on buffers prepared beforehand and allocates nothing.
template <typename Work>
auto without_interpreter_lock(Work work) {
  PyThreadState* thread = PyEval_SaveThread();
  auto result = work();
  PyEval_RestoreThread(thread);
  return result;
}

// The UTF-16 text of a path-like object: os.fspath of it, bytes decoded as
// the file system's encoding.
bool wide_path(Borrowed path, std::wstring& out) {
  PyObject* decoded = nullptr;
  if (!PyUnicode_FSDecoder(path, &decoded)) return false;
  Ref owner = Ref::steal(decoded);
  Py_ssize_t size = 0;
  std::unique_ptr<wchar_t, void (*)(void*)> wide(PyUnicode_AsWideCharString(decoded, &size),
                                                 PyMem_Free);
  if (!wide) return false;
  // A NUL would cut the path short: another file than the one named.
  if (std::wcslen(wide.get()) != static_cast<std::size_t>(size)) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  out.assign(wide.get(), static_cast<std::size_t>(size));
  return true;
}

struct Split {
  std::wstring directory;  // with its final separator; empty for the current directory
  std::wstring name;
};

Split split(const std::wstring& path) {
  std::wstring::size_type cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    // "C:name" lies in the current directory of drive C.
    if (path.size() < 2 || path[1] != L':') return {std::wstring(), path};
    cut = 1;
  }
  return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

// OSError for `error`, naming `path` as the standard library's file calls do:
// by its os.fspath() text.
bool raise_os_error(DWORD error, Borrowed path) {
  Ref filename = Ref::steal(PyOS_FSPath(path));
  if (!filename) return false;
  PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(error),
                                               filename.get());
  return false;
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

DWORD write_all(HANDLE file, const char* bytes, std::size_t size) {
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

// Returns ERROR_SUCCESS or the first failure; the new file is gone after a
// failure.
DWORD write_and_replace(std::wstring& staging, const std::wstring& target, const char* bytes,
                        std::size_t size) {
  DWORD error = ERROR_SUCCESS;
  const HANDLE file = create_staging_file(staging, error);
  if (file == INVALID_HANDLE_VALUE) return error;
  error = write_all(file, bytes, size);
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS) error = move_over(staging, target);
  if (error != ERROR_SUCCESS) DeleteFileW(staging.c_str());
  return error;
}

bool is_staging_name(std::wstring_view entry, std::wstring_view prefix) {
  if (entry.size() != prefix.size() + suffix_length) return false;
  if (entry.substr(0, prefix.size()) != prefix) return false;
  for (wchar_t c : entry.substr(prefix.size())) {
    const bool alnum =
        (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    if (!alnum) return false;
  }
  return true;
}

// `leftover` has room for the directory and any file name, so that nothing
// is allocated here.
DWORD delete_staging_files(const std::wstring& directory, const std::wstring& pattern,
                           const std::wstring& prefix, std::wstring& leftover) {
  WIN32_FIND_DATAW entry;
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  DWORD error = ERROR_SUCCESS;
  do {
    // Only files: the replacements never leave a directory behind.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!is_staging_name(entry.cFileName, prefix)) continue;
    leftover.assign(directory).append(entry.cFileName);
    if (!DeleteFileW(leftover.c_str())) {
      const DWORD failure = GetLastError();
      if (failure != ERROR_FILE_NOT_FOUND && error == ERROR_SUCCESS) error = failure;
    }
  } while (FindNextFileW(search, &entry));
  const DWORD end = GetLastError();
  if (end != ERROR_NO_MORE_FILES && error == ERROR_SUCCESS) error = end;
  FindClose(search);
  return error;
}

HANDLE as_handle(LockFile file) { return reinterpret_cast<HANDLE>(file); }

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

bool replace_file_privately(Borrowed path, Borrowed data, int /*mode*/) {
  // `mode` has nothing to act on here: the profile's access control list,
  // which the new file inherits, is what keeps the file private.
  std::wstring target;
  std::wstring staging;
  try {
    if (!wide_path(path, target)) return false;
    const Split parts = split(target);
    staging = parts.directory + L"." + parts.name + L"." + std::wstring(suffix_length, L'0');
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return false;
  const DWORD error = without_interpreter_lock([&] {
    return write_and_replace(staging, target, static_cast<const char*>(view.buf),
                             static_cast<std::size_t>(view.len));
  });
  PyBuffer_Release(&view);
  // The error names the file the caller asked for, not our new file.
  return error == ERROR_SUCCESS || raise_os_error(error, path);
}

bool remove_replacement_leftovers(Borrowed path) {
  std::wstring directory;
  std::wstring pattern;
  std::wstring prefix;
  std::wstring leftover;
  try {
    std::wstring target;
    if (!wide_path(path, target)) return false;
    Split parts = split(target);
    directory = std::move(parts.directory);
    // Only names a replacement of this target could have made.
    prefix = L"." + parts.name + L".";
    pattern = directory + L"*";
    leftover.reserve(directory.size() + MAX_PATH);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  const DWORD error = without_interpreter_lock(
      [&] { return delete_staging_files(directory, pattern, prefix, leftover); });
  return error == ERROR_SUCCESS || raise_os_error(error, path);
}

LockFile open_lock_file(Borrowed path) {
  std::wstring name;
  try {
    if (!wide_path(path, name)) return no_lock_file;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return no_lock_file;
  }
  DWORD error = ERROR_SUCCESS;
  // Shared for reading, writing and deletion: the lock, not the open, is
  // what excludes. The handle is not inherited by child processes.
  const HANDLE file = without_interpreter_lock([&] {
    const HANDLE opened = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) error = GetLastError();
    return opened;
  });
  if (file == INVALID_HANDLE_VALUE) {
    raise_os_error(error, path);
    return no_lock_file;
  }
  // INVALID_HANDLE_VALUE is -1, no_lock_file; any other handle is not.
  return reinterpret_cast<LockFile>(file);
}

int lock_exclusively(LockFile file, Borrowed path, int timeout_ms) {
  const HANDLE handle = as_handle(file);
  const ULONGLONG limit_ms = timeout_ms > 0 ? static_cast<ULONGLONG>(timeout_ms) : 0;
  DWORD error = ERROR_SUCCESS;
  // Byte-range locks belong to the handle, so another handle of this process
  // (another thread's open of the file) waits like another process. Waiting is
  // measured on the clock: Sleep rounds up to the system's timer tick.
  const bool taken = without_interpreter_lock([&] {
    const ULONGLONG start = GetTickCount64();
    DWORD pause_ms = 1;
    for (;;) {
      if (lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) return true;
      const DWORD failure = GetLastError();
      if (failure != ERROR_LOCK_VIOLATION) {
        error = failure;
        return false;
      }
      if (GetTickCount64() - start >= limit_ms) return false;
      Sleep(pause_ms);
      pause_ms = std::min<DWORD>(pause_ms * 2, 32);
    }
  });
  if (taken) return 1;
  if (error != ERROR_SUCCESS) {
    raise_os_error(error, path);
    return -1;
  }
  return 0;
}

void close_lock_file(LockFile file) {
  if (file == no_lock_file) return;
  const HANDLE handle = as_handle(file);
  // Closing alone would release the lock only when the system gets round to
  // it; unlocking first hands it to the next writer at once. Unlocking a
  // lock not held fails harmlessly.
  unlock_range(handle);
  CloseHandle(handle);
}

}  // namespace vaultkeep::os
