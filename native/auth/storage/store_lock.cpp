#include "store_lock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <new>

#include "store_files.h"
#include "store_files_python.h"

namespace vaultkeep {

// A lock file this thread holds, and how many guards hold it.
struct StoreLock::Held {
  os::LockFile file;
  os::Path path;
  int depth;
};

namespace {

// The locks the running thread holds; a list keeps each entry in place.
thread_local std::list<StoreLock::Held> held_by_thread;

// Waits for the lock, at most `timeout`, with the interpreter lock released,
// taking it back only to run the signal handlers between slices of the wait.
bool wait_for_lock(os::LockFile& file, std::chrono::milliseconds timeout, os::Failure& failure,
                   os::Wait& outcome) {
  return without_interpreter_lock_interruptibly([&](const std::function<bool()>& interrupted) {
    failure = os::lock_exclusively(file, timeout, interrupted, outcome);
  });
}

bool raise_lost_to_fork() {
  PyErr_SetString(PyExc_RuntimeError,
                  "the credential store's lock stayed with the parent process: an operation "
                  "under way when the process forked cannot finish in the child");
  return false;
}

}  // namespace

bool StoreLock::acquire(frame::Borrowed path) {
  using std::chrono::steady_clock;
  os::Path native;
  if (!native_path(path, native)) return false;
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  for (;;) {
    os::LockFile file;
    os::Failure failure;
    if (!without_interpreter_lock([&] { failure = os::open_lock_file(native, file); })) {
      return false;
    }
    if (failure) return raise_failure(failure, path);

    // Nested: the same file, however it was named, is held already.
    for (Held& held : held_by_thread) {
      if (held.file.id() == file.id() && !held.file.lost_to_fork()) {
        ++held.depth;
        held_ = &held;
        return true;
      }
    }

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    os::Wait outcome = os::Wait::timed_out;
    if (!wait_for_lock(file, std::max(left, std::chrono::milliseconds{0}), failure, outcome)) {
      return false;
    }
    if (failure) return raise_failure(failure, path);
    if (outcome == os::Wait::interrupted) return false;  // the handler's exception is raised
    if (outcome == os::Wait::lost_to_fork) return raise_lost_to_fork();
    if (outcome == os::Wait::timed_out) {
      frame::Ref text = frame::Ref::steal(PyObject_Str(path));
      if (text) {
        PyErr_Format(PyExc_TimeoutError, "the credential store is locked: gave up waiting for %S",
                     text.get());
      }
      return false;
    }

    // A lock file removed or replaced while this waited excludes nobody:
    // take the lock of the one that is there now.
    bool same = false;
    if (!without_interpreter_lock([&] { failure = os::names_lock_file(native, file, same); })) {
      return false;
    }
    if (failure) return raise_failure(failure, path);
    if (!same) continue;
    try {
      held_ = &held_by_thread.emplace_back(Held{std::move(file), std::move(native), 1});
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }
}

bool StoreLock::still_held() const {
  if (held_ == nullptr || held_->file.lost_to_fork()) return raise_lost_to_fork();
  // A lock file removed or replaced while held no longer keeps the next
  // writer out: whatever this operation read may be stale by now.
  bool same = false;
  os::Failure failure;
  if (!without_interpreter_lock(
          [&] { failure = os::names_lock_file(held_->path, held_->file, same); })) {
    return false;
  }
  if (failure) {
    failure.file = held_->path;
    return raise_failure(failure, nullptr);
  }
  if (same) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "the credential store's lock file was removed or replaced while it was held: "
                  "nothing was written");
  return false;
}

StoreLock::~StoreLock() {
  if (held_ == nullptr || --held_->depth > 0) return;
  held_by_thread.remove_if([this](const Held& held) { return &held == held_; });
}

}  // namespace vaultkeep
