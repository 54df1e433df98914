// The store's lock: one writer at a time, across threads and processes.
#pragma once

#include <chrono>

#include "ref.h"

namespace vaultkeep {

// Holds the exclusive lock on a lock file from `acquire` until the guard goes
// out of scope. Nests within a thread: a thread that holds the lock of a file
// (whatever path named it) takes it again at once (a save inside an
// operation); other threads and processes wait, at most `timeout`, and a
// signal handler that raises (Ctrl-C) ends the wait.
class StoreLock {
 public:
  static constexpr std::chrono::milliseconds timeout{10'000};

  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // Takes the lock of the file at the path-like `path`. False with the
  // exception raised: TimeoutError (naming the file), OSError, or what a
  // signal handler raised.
  bool acquire(frame::Borrowed path);

  // Whether this process still holds the lock taken, to be asked before each
  // write. A child forked while the lock was held does not: the lock stays
  // with the parent, so an operation under way at the fork cannot finish in
  // the child. Nor does anybody once the lock file was removed or replaced:
  // the next writer locks the new one. False with RuntimeError raised then.
  bool still_held() const;

  struct Held;  // a lock file held by the running thread

 private:
  Held* held_ = nullptr;
};

}  // namespace vaultkeep
