#include "store_lock.h"

#include <list>
#include <new>
#include <string>

#include "store_files.h"

namespace vaultkeep {

// A lock file this thread holds, and how many guards hold it.
struct StoreLock::Held {
  std::string key;  // the path's text
  os::LockFile file;
  int depth;
};

namespace {

// The locks the running thread holds; a list keeps each entry in place.
thread_local std::list<StoreLock::Held> held_by_thread;

}  // namespace

bool StoreLock::acquire(frame::Borrowed path) {
  frame::Ref text = frame::Ref::steal(PyObject_Str(path));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) return false;
  for (Held& held : held_by_thread) {
    if (held.key == utf8) {
      ++held.depth;
      held_ = &held;
      return true;
    }
  }

  const os::LockFile file = os::open_lock_file(path);
  if (file == os::no_lock_file) return false;
  const int taken = os::lock_exclusively(file, path, lock_timeout_ms);
  if (taken <= 0) {
    os::close_lock_file(file);
    if (taken == 0) {
      PyErr_Format(PyExc_TimeoutError, "the credential store is locked: gave up waiting for %S",
                   text.get());
    }
    return false;
  }
  try {
    held_ = &held_by_thread.emplace_back(Held{utf8, file, 1});
  } catch (const std::bad_alloc&) {
    os::close_lock_file(file);
    PyErr_NoMemory();
    return false;
  }
  return true;
}

StoreLock::~StoreLock() {
  if (held_ == nullptr || --held_->depth > 0) return;
  os::close_lock_file(held_->file);
  held_by_thread.remove_if([this](const Held& held) { return &held == held_; });
}

}  // namespace vaultkeep
