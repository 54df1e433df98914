// The store's lock: one writer at a time, across threads and processes.
#pragma once

#include "ref.h"

namespace vaultkeep {

// Holds the exclusive lock on a lock file from `acquire` until the guard goes
// out of scope. Nests within a thread: a thread that holds the lock of a file
// takes it again at once (a save inside an operation); other threads and
// processes wait, at most `lock_timeout_ms`.
class StoreLock {
 public:
  static constexpr int lock_timeout_ms = 10'000;

  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // Takes the lock of the file at the path-like `path`. False with TimeoutError
  // (naming the file) or OSError raised.
  bool acquire(frame::Borrowed path);

  struct Held;  // a lock file held by the running thread

 private:
  Held* held_ = nullptr;
};

}  // namespace vaultkeep
