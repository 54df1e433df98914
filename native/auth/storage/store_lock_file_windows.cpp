// The store's lock on Windows: an exclusive byte-range lock on the lock file.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "private_access_windows.h"
#include "store_files.h"
#include "store_files_windows.h"

namespace vaultkeep::os {

using windows::as_handle;
using windows::as_integer;
using windows::id_of;
using windows::last_failure;
using windows::not_regular_reason;
using windows::PrivateSecurity;
using windows::system_failure;
using windows::system_path;

namespace {

constexpr const char* foreign_owner_reason = "owned by another user";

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

// Checks the lock file just opened as `handle`: a regular file, owned by the
// user, and private (made so again when it is not). Its identity in `id`.
Failure check_lock_file(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return Failure{ERROR_INVALID_FUNCTION, not_regular_reason, {}};
  }
  if (!GetFileInformationByHandle(handle, &info)) return last_failure();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Failure{ERROR_INVALID_FUNCTION, not_regular_reason, {}};
  }
  PrivateSecurity security;
  DWORD error = security.build(PrivateSecurity::Kind::file);
  bool owned = false;
  bool is_private = false;
  if (error == ERROR_SUCCESS) error = security.check_owner(handle, owned);
  if (error == ERROR_SUCCESS && !owned) {
    return Failure{ERROR_ACCESS_DENIED, foreign_owner_reason, {}};
  }
  if (error == ERROR_SUCCESS) error = security.check_private(handle, is_private);
  if (error == ERROR_SUCCESS && !is_private) error = security.apply(handle);
  if (error != ERROR_SUCCESS) return system_failure(error);
  id = id_of(info);
  return {};
}

// ---- the lock wait ---------------------------------------------------------------------

// One wait for the lock, run by a thread of its own in a blocking LockFileEx
// on its own handle of the lock file's open file (duplicated: a lock taken
// through it is the open file's, so the waiting caller holds it too). Windows
// queues blocked lock requests and grants them as the lock is let go, which
// serves waiters about in turn; polling would leave a waiter behind a writer
// in a loop.
struct Waiter {
  enum State : int { waiting, finished, abandoned };

  HANDLE file = INVALID_HANDLE_VALUE;  // the thread's own handle; it closes it
  HANDLE done = nullptr;               // set once LockFileEx returned
  DWORD error = ERROR_SUCCESS;
  std::atomic<int> state{waiting};

  ~Waiter() {
    if (done != nullptr) CloseHandle(done);
  }
};

DWORD WINAPI wait_in_kernel(void* parameter) {
  const std::unique_ptr<std::shared_ptr<Waiter>> held(
      static_cast<std::shared_ptr<Waiter>*>(parameter));
  Waiter& waiter = **held;
  const bool took = lock_range(waiter.file, LOCKFILE_EXCLUSIVE_LOCK);
  waiter.error = took ? ERROR_SUCCESS : GetLastError();
  int expected = Waiter::waiting;
  // Nobody wants the lock any more: let it go at once.
  if (!waiter.state.compare_exchange_strong(expected, Waiter::finished) && took) {
    unlock_range(waiter.file);
  }
  // Closed before the caller learns of it, so that the caller's handle is all
  // that holds the lock when it lets go.
  CloseHandle(waiter.file);
  SetEvent(waiter.done);
  return 0;
}

// Starts a waiting thread for `file`; nullptr where none can be started.
std::shared_ptr<Waiter> start_waiter(HANDLE file) {
  auto waiter = std::make_shared<Waiter>();
  waiter->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (waiter->done == nullptr) return nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, file, process, &waiter->file, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  auto* handed_over = new std::shared_ptr<Waiter>(waiter);
  const HANDLE thread = CreateThread(nullptr, 0, wait_in_kernel, handed_over, 0, nullptr);
  if (thread == nullptr) {
    CloseHandle(waiter->file);
    delete handed_over;
    return nullptr;
  }
  CloseHandle(thread);
  return waiter;
}

// The fallback where no thread can be started: tries again in short pauses.
// Waiting is measured on the clock: Sleep rounds up to the system's timer tick.
Failure poll_for_lock(HANDLE file, ULONGLONG limit_ms, const std::function<bool()>& interrupted,
                      Wait& outcome) {
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG check_ms = static_cast<ULONGLONG>(interrupt_check_interval.count());
  ULONGLONG asked = start;
  DWORD pause_ms = 1;
  for (;;) {
    if (lock_range(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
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
    pause_ms = std::min<DWORD>(pause_ms * 2, 16);
  }
}

}  // namespace

// ---- LockFile --------------------------------------------------------------------------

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
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  FileId id;
  if (const Failure refused = check_lock_file(handle, id)) {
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
  if (lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
    outcome = Wait::taken;
    return {};
  }
  if (const DWORD error = GetLastError(); error != ERROR_LOCK_VIOLATION) {
    return system_failure(error);
  }
  if (timeout <= std::chrono::milliseconds::zero()) {
    outcome = Wait::timed_out;
    return {};
  }
  const ULONGLONG limit_ms = static_cast<ULONGLONG>(timeout.count());
  const std::shared_ptr<Waiter> waiter = start_waiter(handle);
  if (!waiter) return poll_for_lock(handle, limit_ms, interrupted, outcome);

  const ULONGLONG check_ms = static_cast<ULONGLONG>(interrupt_check_interval.count());
  const ULONGLONG start = GetTickCount64();
  Failure failure;
  for (;;) {
    const ULONGLONG waited = GetTickCount64() - start;
    const DWORD slice =
        static_cast<DWORD>(waited >= limit_ms ? 0 : std::min(check_ms, limit_ms - waited));
    const DWORD woken = WaitForSingleObject(waiter->done, slice);
    if (woken == WAIT_OBJECT_0) {
      if (waiter->error != ERROR_SUCCESS) return system_failure(waiter->error);
      outcome = Wait::taken;
      return {};
    }
    if (woken == WAIT_FAILED) {
      failure = last_failure();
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
  // The thread cannot be called back from LockFileEx: it gives the lock up as
  // soon as it gets it. Had it got it meanwhile, it is let go of here.
  int expected = Waiter::waiting;
  if (!waiter->state.compare_exchange_strong(expected, Waiter::abandoned) &&
      waiter->error == ERROR_SUCCESS) {
    unlock_range(handle);
  }
  return failure;
}

}  // namespace vaultkeep::os
