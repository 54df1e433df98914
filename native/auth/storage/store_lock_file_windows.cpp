// The store's lock on Windows: an exclusive byte-range lock on the lock file.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "private_access_windows.h"
#include "store_files.h"
#include "store_files_windows.h"

namespace vaultkeep::os {

using windows::as_handle;
using windows::as_integer;
using windows::directory_in_the_way;
using windows::identity_of;
using windows::last_failure;
using windows::not_a_regular_file;
using windows::owned_by_another_user;
using windows::PrivateSecurity;
using windows::system_failure;
using windows::system_path;

namespace {

// A request to lock or unlock the lock file, which is open for overlapped
// I/O: a lock request that must wait is queued by the system, and completes
// (setting the request's event) when it is granted or called off. So nothing
// waits in a thread of its own that could outlive the wait, and closing the
// file never waits for a blocked request on it (I/O on a handle opened for
// synchronous I/O is done one call at a time, a blocked one first).
//
// The lock covers the whole file's range, from offset 0 (Windows locks byte
// ranges; the lock file holds no bytes, and a lock may lie beyond the end).
class LockRequest {
 public:
  LockRequest() { overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~LockRequest() {
    if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
  }
  LockRequest(const LockRequest&) = delete;
  LockRequest& operator=(const LockRequest&) = delete;

  // False (with the error set) where no event could be made for it.
  bool ready() const { return overlapped_.hEvent != nullptr; }
  HANDLE done() const { return overlapped_.hEvent; }

  // ERROR_SUCCESS once taken, ERROR_IO_PENDING while queued, else the error
  // (ERROR_LOCK_VIOLATION: held by another, with LOCKFILE_FAIL_IMMEDIATELY).
  DWORD lock(HANDLE file, DWORD flags) {
    ResetEvent(overlapped_.hEvent);
    return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &overlapped_) ? ERROR_SUCCESS
                                                                        : GetLastError();
  }

  DWORD unlock(HANDLE file) {
    if (UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &overlapped_)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_IO_PENDING ? result(file) : error;
  }

  // How a request ended, waiting for it to end: ERROR_SUCCESS when granted.
  DWORD result(HANDLE file) {
    DWORD ignored = 0;
    return GetOverlappedResult(file, &overlapped_, &ignored, TRUE) ? ERROR_SUCCESS : GetLastError();
  }

  // Calls off a queued lock request and waits until the system is done with
  // it (a pending lock request is called off at once). True when it was
  // granted meanwhile: the lock is held then.
  bool withdraw(HANDLE file) {
    // Nothing to call off and nothing done: nothing was queued. Wine answers
    // a request that must wait as queued, but queues nothing and never
    // completes it. (On Windows a queued request is found until its
    // completion, which sets the event, has run on this very thread.)
    if (!CancelIoEx(file, &overlapped_) && GetLastError() == ERROR_NOT_FOUND &&
        WaitForSingleObject(overlapped_.hEvent, 0) != WAIT_OBJECT_0) {
      return false;
    }
    return result(file) == ERROR_SUCCESS;
  }

 private:
  OVERLAPPED overlapped_{};
};

// Takes the lock if nobody holds it: ERROR_SUCCESS, ERROR_LOCK_VIOLATION when
// somebody does, or the error.
DWORD try_lock(HANDLE file) {
  LockRequest request;
  if (!request.ready()) return GetLastError();
  const DWORD error = request.lock(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  // Not queued, but a file system may still answer later.
  return error == ERROR_IO_PENDING ? request.result(file) : error;
}

void unlock_range(HANDLE file) {
  // Without an event (none could be made) the handle itself is signalled.
  LockRequest request;
  request.unlock(file);
}

// Checks the lock file just opened as `handle`: a regular file, owned by the
// user, and private (made so again with `security` when it is not). Its
// identity in `id`.
Failure check_lock_file(HANDLE handle, const PrivateSecurity& security, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) return not_a_regular_file();
  if (!GetFileInformationByHandle(handle, &info)) return last_failure();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return not_a_regular_file();
  }
  bool owned = false;
  bool is_private = false;
  DWORD error = security.check_owner(handle, owned);
  if (error == ERROR_SUCCESS && !owned) return owned_by_another_user();
  if (error == ERROR_SUCCESS) error = security.check_private(handle, is_private);
  if (error == ERROR_SUCCESS && !is_private) error = security.apply(handle);
  if (error != ERROR_SUCCESS) return system_failure(error);
  return identity_of(handle, id);
}

}  // namespace

// ---- LockFile --------------------------------------------------------------------------

// Windows has no fork: a child process starts with nothing of ours.
bool LockFile::lost_to_fork() const { return false; }

void LockFile::close() {
  if (!is_open()) return;
  const HANDLE handle = as_handle(std::exchange(handle_, File::closed));
  // Closing alone would release the lock only when the system gets round to
  // it; unlocking first hands it to the next writer at once. Unlocking a
  // lock not held fails harmlessly. No request is queued on the handle by
  // now (lock_exclusively withdraws its own), so neither call waits.
  unlock_range(handle);
  CloseHandle(handle);
}

Failure open_lock_file(const Path& path, LockFile& out) {
  PrivateSecurity security;
  if (const DWORD error = security.build(PrivateSecurity::Kind::file); error != ERROR_SUCCESS) {
    return system_failure(error);
  }
  // Shared for reading, writing and deletion: the lock, not the open, is
  // what excludes. A reparse point (a symbolic link) at the name is opened
  // itself, not followed, and refused. A new lock file is private from the
  // start; the handle is not inherited by child processes.
  const HANDLE handle = CreateFileW(
      system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(), OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && os::is_directory(path)) return directory_in_the_way();
    return system_failure(error);
  }
  FileId id;
  if (const Failure refused = check_lock_file(handle, security, id)) {
    CloseHandle(handle);
    return refused;
  }
  out = LockFile();
  out.handle_ = as_integer(handle);
  out.id_ = id;
  return {};
}

Failure names_lock_file(const Path& path, const LockFile& file, bool& same) {
  return windows::names_handle(path, as_handle(file.handle()), FILE_FLAG_OPEN_REPARSE_POINT, same);
}

Failure lock_exclusively(LockFile& file, std::chrono::milliseconds timeout,
                         const std::function<bool()>& interrupted, Wait& outcome) {
  const HANDLE handle = as_handle(file.handle());
  // Byte-range locks belong to the open file, so another handle of this
  // process (another thread's open of the file) waits like another process.
  DWORD error = try_lock(handle);
  if (error == ERROR_SUCCESS) {
    outcome = Wait::taken;
    return {};
  }
  if (error != ERROR_LOCK_VIOLATION) return system_failure(error);
  if (timeout <= std::chrono::milliseconds::zero()) {
    outcome = Wait::timed_out;
    return {};
  }

  // Windows queues waiting lock requests and grants them in turn as the lock
  // is let go, so a writer in a loop cannot starve a waiter.
  LockRequest request;
  if (!request.ready()) return last_failure();
  error = request.lock(handle, LOCKFILE_EXCLUSIVE_LOCK);
  if (error == ERROR_SUCCESS) {
    outcome = Wait::taken;
    return {};
  }
  if (error != ERROR_IO_PENDING) return system_failure(error);

  // Waiting is measured on the clock, in slices between which `interrupted`
  // is asked.
  const ULONGLONG limit_ms = static_cast<ULONGLONG>(timeout.count());
  const ULONGLONG check_ms = static_cast<ULONGLONG>(interrupt_check_interval.count());
  const ULONGLONG start = GetTickCount64();
  Failure failure;
  for (;;) {
    const ULONGLONG waited = GetTickCount64() - start;
    const DWORD slice =
        static_cast<DWORD>(waited >= limit_ms ? 0 : std::min(check_ms, limit_ms - waited));
    const DWORD woken = WaitForSingleObject(request.done(), slice);
    if (woken == WAIT_OBJECT_0) {
      error = request.result(handle);
      if (error != ERROR_SUCCESS) return system_failure(error);
      outcome = Wait::taken;
      return {};
    }
    if (woken != WAIT_TIMEOUT) {
      failure = last_failure();
      break;
    }
    // For Wine, which never grants a queued request (see withdraw): the
    // lock is tried between slices. On Windows that never succeeds while
    // this request is queued, since letting go grants queued requests first.
    error = try_lock(handle);
    if (error == ERROR_SUCCESS) {
      if (request.withdraw(handle)) unlock_range(handle);  // held twice: once is enough
      outcome = Wait::taken;
      return {};
    }
    if (error != ERROR_LOCK_VIOLATION) {
      failure = system_failure(error);
      break;
    }
    if (GetTickCount64() - start >= limit_ms) {
      outcome = Wait::timed_out;
      break;
    }
    if (interrupted()) {
      outcome = Wait::interrupted;
      break;
    }
  }
  // Granted just as it was called off: let go of it again.
  if (request.withdraw(handle)) unlock_range(handle);
  return failure;
}

}  // namespace vaultkeep::os
