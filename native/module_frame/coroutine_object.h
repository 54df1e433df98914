// The coroutine object of module code, as coroutine.cpp and the frame it
// shows (coroutine_frame.cpp) share it. Not for module code.
#pragma once

#include "coroutine.h"

namespace frame {

enum class State : unsigned char { Created, Suspended, Running, Finished };

// Where the stand-in whose frame cr_frame shows stands (coroutine_frame.cpp).
enum class Place : unsigned char {
  None,       // there is none
  New,        // not started
  StartBare,  // at the plain `yield` on its first line
  AtStart,    // suspended in the delegation on its first line
  AwaitBare,  // at the plain `yield` on the line of the await
  AtAwait,    // suspended in the delegation on the line of the await
  Spent,      // closed, or being closed, by other means than letting it go
};

// The body lives in the same allocation, after the fields (see
// allocate_coroutine).
struct CoroutineObject {
  PyVarObject ob_base;
  const FunctionSpec* spec;
  PyObject* function;   // the coroutine function that made it
  CoroutineBody* body;  // built in place after the fields
  PyObject* awaiting;   // the iterator of the await in progress
  PyObject* name;
  PyObject* qualname;
  PyObject* origin;    // cr_origin
  PyObject* stand_in;  // whose frame cr_frame shows, made on demand
  PyObject* parking;   // what the stand-in delegates to
  PyObject* frame;     // the stand-in's frame
  PyObject* weakrefs;
  State state;
  Place place;
  bool frame_busy;  // the stand-in runs a step of the coroutine, or is being closed
  bool handing_on;  // running a throw() or close() of `awaiting`
};

inline CoroutineObject* as_coroutine(PyObject* object) {
  return reinterpret_cast<CoroutineObject*>(object);
}

// close() of the coroutine (coroutine.cpp).
PyObject* close_coroutine(CoroutineObject* c);

// ---- the frame it shows (coroutine_frame.cpp) ----------------------------------

bool ready_frame_types();

// cr_frame: a new reference to the frame, or None once finished; nullptr
// with an exception set on failure.
PyObject* shown_frame(CoroutineObject* c);

// A step of the coroutine, run while the frame is executing: through the
// stand-in when there is one standing still, else as it is. `work` runs
// with the pending exception, if any, set, and leaves its own outcome set.
// False with an exception set when the stand-in failed to run it, or failed
// once it had (a signal handled as it resumed, say): whatever the step
// produced is to be dropped then, and the exception taken as one that came
// just before or just after the step, or during it.
bool run_step_in_frame(CoroutineObject* c, void (*work)(void* context), void* context);

template <typename Work>
bool run_step(CoroutineObject* c, Work&& work) {
  // Without a stand-in, as it is: a chain of coroutines takes C stack for
  // each level, which this keeps to what it was.
  if (c->stand_in == nullptr) {
    work();
    return true;
  }
  return run_step_in_frame(
      c, [](void* w) { (*static_cast<std::remove_reference_t<Work>*>(w))(); }, &work);
}

// The body bound a local variable: a frame shown brings its locals up to date.
void show_locals(CoroutineObject* c);

// Lets the stand-in go (closed first), as the coroutine finishes or is
// freed; one that is busy is only marked spent, and let go once it is done.
void let_frame_go(CoroutineObject* c);

// The coroutine's names changed: the stand-in takes them too.
bool rename_frame(CoroutineObject* c);

int visit_frame(CoroutineObject* c, visitproc visit, void* arg);

}  // namespace frame
