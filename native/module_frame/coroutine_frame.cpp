// The frame that a coroutine of module code shows as cr_frame.
//
// Only a coroutine of Python's own type runs in a frame. Ours shows the frame
// of a stand-in: a coroutine of Python's own, made from a small function of
// the module's source file whose code is named as the coroutine's, which
// keeps to the coroutine's state (see new_stand_in_coroutine):
// - while the coroutine is new, the stand-in is new too; on Python 3.12 it
//   waits instead in the delegation on its first line, so that a
//   frame.clear() reaches us and warns of the coroutine itself;
// - while the coroutine is suspended, the stand-in is suspended in the
//   delegation on the line of the coroutine's await;
// - while the coroutine runs a step (its body, or a throw() or close() handed
//   on to what it awaits), the step runs inside the delegation on the line of
//   the await, so that the frame is executing meanwhile, as the coroutine's
//   own would be.
// Both delegations go to a parking object, which runs the step. frame.clear()
// then does what it does to the frame of a coroutine of Python's own: on a
// new one it warns that it was never awaited; on a suspended one Python 3.12
// closes the coroutine and later versions refuse; on a running one both
// refuse. The frame's locals are the body's, set into it by name whenever the
// body binds one. The stand-in runs with tracing and profiling suspended:
// tracers see the calls of the body, nothing of the stand-in.
//
// What stays apart from a coroutine of Python's own type, whose frame is its
// own: on Python 3.13 the warning of a frame.clear() on a new coroutine is
// the stand-in's (its source, and the origin lines it names, are the
// stand-in's); after that frame.clear() on Python 3.12, the frame is spent
// and cr_frame shows a new one; the line shown while the body runs is that of
// its await, not that of the statement running; a frame first asked for
// while the coroutine runs shows it suspended at its await; what is set into
// the frame's locals does not reach the body; the frame's code is a code
// object of its own, named and placed as cr_code; on Python 3.12,
// frame.clear() on the frame of a coroutine that has finished leaves the
// locals it shows in place (they go with the frame).
#include <utility>

#include "calls.h"
#include "constants.h"
#include "coroutine_object.h"
#include "coroutine_origin.h"
#include "module.h"
#include "traceback.h"
#include "tracing.h"

namespace frame {

namespace {

Str s_close{"close"};
Str s_cr_frame{"cr_frame"};
Str s_co_qualname{"co_qualname"};
Str s_co_varnames{"co_varnames"};
Str s___name__{"__name__"};
Str s___qualname__{"__qualname__"};

// Python 3.12's frame.clear() closes a suspended coroutine; later versions
// refuse, and a new coroutine's stand-in must stay new for them to warn.
constexpr bool clear_closes_suspended = PY_VERSION_HEX < 0x030D0000;

// Where the frame keeps the locals it shows. Python 3.12 reads the locals of
// a frame from its local variables into a dict that also keeps other names:
// there, in that dict, under names that its code does not have. Later
// versions keep other names in a dict that the collector does not visit:
// there, in local variables of its code, named as the body's.
constexpr bool locals_as_variables = PY_VERSION_HEX >= 0x030D0000;

// A step to run inside the stand-in.
struct Work {
  void (*run)(void* context);
  void* context;
  Ref exception;  // pending as the step begins, and as it ends
  bool done;
};

// ---- the parking object ----------------------------------------------------------

PyTypeObject* parking_type = nullptr;

struct ParkingObject {
  PyObject ob_base;
  CoroutineObject* coroutine;  // whose stand-in delegates to it; none once let go
  Work* work;                  // the step to run at the next resume
  bool ours;                   // resumed by us now, not by a stray call
  bool leave;                  // the delegation ends at the next resume
};

ParkingObject* as_parking(PyObject* self) { return reinterpret_cast<ParkingObject*>(self); }

// A resume of the delegation: the step, if one is due, then the delegation
// goes on (or ends, when the stand-in is to move on to its await).
PyObject* parking_next(PyObject* self) {
  ParkingObject* parking = as_parking(self);
  if (!parking->ours) Py_RETURN_NONE;
  CoroutineObject* c = parking->coroutine;
  // Where the stand-in runs now: its frame, found without asking it.
  if (c != nullptr && c->frame == nullptr) {
    c->frame = Py_XNewRef(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  }
  if (Work* work = std::exchange(parking->work, nullptr)) {
    TracingResumed resumed;
    raise(std::move(work->exception));
    work->run(work->context);
    work->exception = take_exception();
    work->done = true;
  }
  if (std::exchange(parking->leave, false)) return nullptr;  // ends the delegation
  Py_RETURN_NONE;
}

// The stand-in is being closed while it delegates: by a frame.clear() on
// Python 3.12, or by the collector freeing it together with the coroutine.
// Either closes the coroutine, as the interpreter closes its own; one that is
// new is warned of. A failure is reported as Python reports the failure of
// the close that its frame.clear() makes, for the coroutine.
PyObject* parking_close(PyObject* self, PyObject*) {
  CoroutineObject* c = std::exchange(as_parking(self)->coroutine, nullptr);
  if (c == nullptr) Py_RETURN_NONE;
  PyObject* coroutine = reinterpret_cast<PyObject*>(c);
  Ref keep = Ref::borrow(coroutine);
  // Closing itself meanwhile: the coroutine keeps it until that is done.
  const bool busy = std::exchange(c->frame_busy, true);
  if (c->state == State::Created) {
    warn_never_awaited(coroutine, c->origin);
  } else if (c->state == State::Suspended) {
    Ref closed = Ref::steal(close_coroutine(c));
    if (!closed) PyErr_WriteUnraisable(coroutine);
  }
  // Closed now, the stand-in is spent: let go as far as it can be while it
  // closes.
  if (c->parking == self) let_frame_go(c);
  c->frame_busy = busy;
  Py_RETURN_NONE;
}

PyMethodDef parking_methods[] = {
    {"close", parking_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void parking_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot parking_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(parking_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(parking_next)},
    {Py_tp_methods, parking_methods},
    {0, nullptr},
};

PyType_Spec parking_type_spec = {
    nullptr,  // named after the module when the type is made
    sizeof(ParkingObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    parking_slots,
};

// ---- moving the stand-in -----------------------------------------------------------

// Where a resume leaves the stand-in that stood at `from`; `leave`: the
// delegation it stands in ends.
Place after_resume(Place from, bool leave) {
  switch (from) {
    case Place::New:
      return Place::StartBare;
    case Place::StartBare:
    case Place::AtStart:
      return leave ? Place::AwaitBare : Place::AtStart;
    case Place::AwaitBare:
    case Place::AtAwait:
      return Place::AtAwait;
    case Place::None:
    case Place::Spent:
      break;
  }
  return from;
}

bool at_plain_yield(Place place) { return place == Place::StartBare || place == Place::AwaitBare; }

// Whether there is a stand-in standing still, to be resumed.
bool standing(const CoroutineObject* c) {
  return c->stand_in != nullptr && !c->frame_busy && c->place != Place::Spent &&
         c->place != Place::None;
}

// Resumes the stand-in once, from where it stands, running `work` in its
// delegation if given. True when it stands still again where it should;
// false with an exception set when it failed (it is let go then). Runs with
// tracing suspended.
bool resume_stand_in(CoroutineObject* c, Work* work, bool leave) {
  const Place from = c->place;
  Ref stand_in = Ref::borrow(c->stand_in);
  Ref parking = Ref::borrow(c->parking);
  ParkingObject* p = as_parking(parking.get());
  p->work = work;
  p->leave = leave;
  p->ours = true;
  c->frame_busy = true;
  PyObject* result = nullptr;
  // A plain `yield` takes the parking object to delegate to; a delegation
  // goes on with None.
  PySendResult status =
      PyIter_Send(stand_in.get(), at_plain_yield(from) ? parking.get() : Py_None, &result);
  c->frame_busy = false;
  p->ours = false;
  p->work = nullptr;
  p->leave = false;
  Py_XDECREF(result);
  if (status == PYGEN_NEXT && c->place == from) {
    c->place = after_resume(from, leave);
    return true;
  }
  if (status == PYGEN_NEXT) {
    // Spent while it ran (the coroutine finished): let go now.
    let_frame_go(c);
    return true;
  }
  if (status == PYGEN_RETURN) PyErr_SetString(PyExc_SystemError, "stand-in ended");
  let_frame_go(c);
  return false;
}

// Moves the stand-in on to `target` (AtStart or AtAwait, not behind it).
// False with an exception set when it fails.
bool move_stand_in(CoroutineObject* c, Place target) {
  TracingSuspended suspended;
  while (standing(c) && c->place != target) {
    const Place from = c->place;
    if (from == Place::AtAwait) return true;
    const bool leave =
        target == Place::AtAwait && (from == Place::StartBare || from == Place::AtStart);
    if (!resume_stand_in(c, nullptr, leave)) return false;
  }
  return true;
}

// Where a stand-in stands still while the coroutine is as it is now.
Place resting_place(const CoroutineObject* c) {
  if (c->state == State::Created) return clear_closes_suspended ? Place::AtStart : Place::New;
  return Place::AtAwait;
}

// The frame's locals, set from the body's.
bool set_locals(CoroutineObject* c) {
  if (c->frame == nullptr || c->state == State::Finished) return true;
  TracingSuspended suspended;
  Ref locals = Ref::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(c->frame)));
  return locals && c->body->show_locals(locals);
}

// A stand-in for the coroutine as it stands now, named as the coroutine.
bool make_stand_in(CoroutineObject* c) {
  TracingSuspended suspended;
  // The parking object first: a stand-in dropped unstarted would warn that
  // it was never awaited.
  Ref parking = Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(ParkingObject, parking_type)));
  if (!parking) return false;
  ParkingObject* p = as_parking(parking.get());
  p->coroutine = c;
  p->work = nullptr;
  p->ours = false;
  p->leave = false;
  Borrowed code = function_code(c->function);
  Ref qualname = attr(code, s_co_qualname);
  Ref varnames = qualname && locals_as_variables ? attr(code, s_co_varnames) : Ref();
  Ref stand_in = qualname && (varnames || !locals_as_variables)
                     ? new_stand_in_coroutine(c->spec->name, qualname, c->spec->first_line,
                                              c->spec->await_line, varnames)
                     : Ref();
  if (!stand_in) return false;
  c->stand_in = stand_in.release();
  c->parking = parking.release();
  c->frame = nullptr;
  c->place = Place::New;
  if (!rename_frame(c)) {
    Ref failure = take_exception();
    let_frame_go(c);
    raise(std::move(failure));
    return false;
  }
  const Place target = resting_place(c);
  if (target != Place::New) return move_stand_in(c, target);
  // Not started, it has not shown its frame yet: asked for it, as Python
  // code asks.
  c->frame = attr(c->stand_in, s_cr_frame).release();
  if (c->frame != nullptr) return true;
  Ref failure = take_exception();
  let_frame_go(c);
  raise(std::move(failure));
  return false;
}

}  // namespace

bool ready_frame_types() {
  if (parking_type == nullptr) {
    parking_type = new_type(parking_type_spec, "compiled_coroutine_frame_parking");
  }
  return parking_type != nullptr;
}

PyObject* shown_frame(CoroutineObject* c) {
  if (c->state == State::Finished) Py_RETURN_NONE;
  if (c->place == Place::Spent && !c->frame_busy) let_frame_go(c);
  if (c->stand_in == nullptr && !make_stand_in(c)) return nullptr;
  if (!set_locals(c)) return nullptr;
  if (c->frame == nullptr) Py_RETURN_NONE;  // let go meanwhile: the coroutine finished
  return Py_NewRef(c->frame);
}

bool run_step_in_frame(CoroutineObject* c, void (*run)(void* context), void* context) {
  if (!standing(c)) {
    run(context);
    return true;
  }
  Work work{run, context, take_exception(), false};
  bool stood_still = true;
  {
    TracingSuspended suspended;
    // Every step runs in the delegation on the line of the await, where a
    // coroutine of Python's own stands while what it awaits runs.
    while (stood_still && standing(c) && c->place != Place::AwaitBare &&
           c->place != Place::AtAwait) {
      stood_still = resume_stand_in(c, nullptr, c->place != Place::New);
    }
    if (stood_still && standing(c)) stood_still = resume_stand_in(c, &work, false);
  }
  if (stood_still && !work.done) {
    // Let go meanwhile, by code that a resume ran: the step runs as it is.
    raise(std::move(work.exception));
    run(context);
    return true;
  }
  if (!stood_still && !work.done) return false;  // refused before the step: nothing happened
  Ref stand_in_failure = stood_still ? Ref() : take_exception();
  // Once the step is done: let go with the coroutine finished, moved on to the
  // await while it is suspended.
  if (!stand_in_failure && c->stand_in != nullptr) {
    if (c->state == State::Finished) {
      let_frame_go(c);
    } else if (!move_stand_in(c, resting_place(c))) {
      stand_in_failure = take_exception();
    }
  }
  raise(std::move(work.exception));
  if (!stand_in_failure) return true;
  Ref outcome = take_exception();
  raise(std::move(stand_in_failure));
  chain(std::move(outcome));
  return false;
}

void show_locals(CoroutineObject* c) {
  if (c->frame == nullptr) return;
  keeping_exception([c] {
    // Only a view of the body's state: when it cannot be brought up to date,
    // it lags behind, and the body goes on.
    if (!set_locals(c)) PyErr_Clear();
  });
}

void let_frame_go(CoroutineObject* c) {
  if (c->parking != nullptr) as_parking(c->parking)->coroutine = nullptr;
  if (c->frame_busy) {
    // Running a step, or closing: it must outlive that (resume_stand_in
    // lets it go then; one closed by frame.clear() goes with the coroutine).
    // Its frame, which it holds meanwhile, goes now: once it has finished,
    // that frame holds the frame of its caller, which may hold this.
    if (c->stand_in != nullptr) c->place = Place::Spent;
    PyObject* shown = std::exchange(c->frame, nullptr);
    keeping_exception([shown] { Py_XDECREF(shown); });
    return;
  }
  PyObject* stand_in = std::exchange(c->stand_in, nullptr);
  PyObject* parking = std::exchange(c->parking, nullptr);
  PyObject* shown = std::exchange(c->frame, nullptr);
  c->place = Place::None;
  if (stand_in == nullptr && parking == nullptr && shown == nullptr) return;
  keeping_exception([stand_in, parking, shown] {
    // Closed first, so that one never started does not warn.
    if (stand_in != nullptr) {
      TracingSuspended suspended;
      Ref closed = Ref::steal(PyObject_CallMethodNoArgs(stand_in, s_close));
      if (!closed) PyErr_Clear();  // it holds nothing that could fail to close
    }
    Py_XDECREF(shown);
    Py_XDECREF(stand_in);
    Py_XDECREF(parking);
  });
}

bool rename_frame(CoroutineObject* c) {
  return c->stand_in == nullptr || (set_attr(c->stand_in, s___name__, c->name) &&
                                    set_attr(c->stand_in, s___qualname__, c->qualname));
}

int visit_frame(CoroutineObject* c, visitproc visit, void* arg) {
  Py_VISIT(c->stand_in);
  Py_VISIT(c->frame);
  return 0;
}

}  // namespace frame
