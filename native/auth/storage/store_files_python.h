// Between the store's Python objects and its platform layer: path-like
// objects become native paths, the layer's failures become OSError, and the
// layer's calls run with the interpreter lock released.
#pragma once

#include <functional>
#include <new>
#include <utility>

#include "ref.h"
#include "store_files.h"

namespace vaultkeep {

// The native path of a path-like object: os.fspath() of it, in the file
// system's encoding. False with the exception set (TypeError, ValueError for
// an embedded NUL, ...).
bool native_path(frame::Borrowed path_like, os::Path& out);

// The OSError that `failure` stands for, of the subclass its code calls for
// (FileNotFoundError, PermissionError, ...), naming the file it concerns: the
// one it names itself, else `asked` by its os.fspath() text, as the standard
// library's file calls name theirs.
frame::Ref os_error(const os::Failure& failure, frame::Borrowed asked);

// Raises os_error(failure, asked); false, for `return raise_failure(...)`.
bool raise_failure(const os::Failure& failure, frame::Borrowed asked);

// The flags io.open() reports in its "open" audit event when it opens a
// file for reading in binary mode, as read_bytes() does.
int io_read_flags();

// Runs `work`, a call into the platform layer, with the interpreter lock
// released. False with MemoryError raised when it ran out of memory.
template <typename Work>
bool without_interpreter_lock(Work&& work) {
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS try { std::forward<Work>(work)(); } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS;
  if (out_of_memory) PyErr_NoMemory();
  return !out_of_memory;
}

// Runs `work(interrupted)`, a call into the platform layer that may wait, with
// the interpreter lock released. `interrupted`, which the layer asks between
// slices of its wait, takes the lock back for a moment to run the signal
// handlers, and says whether one raised (its exception is set then, and
// stays set). False with MemoryError raised when it ran out of memory.
template <typename Work>
bool without_interpreter_lock_interruptibly(Work&& work) {
  PyThreadState* thread = nullptr;
  bool out_of_memory = false;
  try {
    const std::function<bool()> interrupted = [&thread] {
      PyEval_RestoreThread(thread);
      const bool raised = PyErr_CheckSignals() != 0;
      thread = PyEval_SaveThread();
      return raised;
    };
    thread = PyEval_SaveThread();
    try {
      std::forward<Work>(work)(interrupted);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    PyEval_RestoreThread(thread);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;  // before the lock was released
  }
  if (out_of_memory) PyErr_NoMemory();
  return !out_of_memory;
}

}  // namespace vaultkeep
