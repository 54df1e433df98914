#include "coroutine.h"

#include "calls.h"
#include "constants.h"
#include "coroutine_object.h"
#include "coroutine_origin.h"
#include "module.h"
#include "nesting.h"
#include "traceback.h"

namespace frame {

namespace {

Str s_throw{"throw"};
Str s_close{"close"};
Str s_value{"value"};
Str s_send{"send"};
Str s_gi_suspended{"gi_suspended"};
Str s_cr_suspended{"cr_suspended"};

// Python 3.12 reports the awaited object (cr_await, and to close() and
// throw()) also while the coroutine hands a throw() or close() on to it;
// later versions only while the coroutine is suspended.
constexpr bool awaited_shown_while_handing_on = PY_VERSION_HEX < 0x030D0000;

PyTypeObject* coroutine_type = nullptr;

constexpr size_t body_offset = (sizeof(CoroutineObject) + coroutine_body_alignment - 1) /
                               coroutine_body_alignment * coroutine_body_alignment;

// Finished: code that runs while the body lets go of what it holds finds the
// coroutine finished, not running. A finished coroutine shows no frame.
void mark_finished(CoroutineObject* c) {
  c->state = State::Finished;
  keeping_exception([c] { c->body->clear(); });
  let_frame_go(c);
}

// Ends the await in progress: the field is cleared before the awaited object
// is released, since its release may run Python code.
void release_awaited(CoroutineObject* c) {
  PyObject* awaited = c->awaiting;
  c->awaiting = nullptr;
  if (awaited != nullptr) keeping_exception([awaited] { Py_DECREF(awaited); });
}

// A step refused for nesting too deeply ends the coroutine, as a frame that
// cannot be entered ends one of Python's: what it awaits is let go, not
// closed. A coroutine that is running is left to the step that runs it.
void end_too_deep(CoroutineObject* c) {
  if (c->state == State::Running) return;
  release_awaited(c);
  mark_finished(c);
}

// Marks the coroutine as running for as long as it calls into Python code, so
// that such code re-entering it gets "coroutine already executing", and then
// leaves it in the state it had before, unless the step decided otherwise
// (suspended at an await, or finished).
class RunningGuard {
 public:
  explicit RunningGuard(CoroutineObject* c, bool handing_on = false)
      : c_(c), after_(c->state), handing_on_before_(c->handing_on) {
    c->state = State::Running;
    c->handing_on = handing_on;
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() {
    c_->state = after_;
    c_->handing_on = handing_on_before_;
  }

  void suspend() { after_ = State::Suspended; }
  void finish() {
    after_ = State::Finished;
    mark_finished(c_);
  }

 private:
  CoroutineObject* c_;
  State after_;
  bool handing_on_before_;
};

// What close(), throw() and a second await see as the object being awaited.
bool awaited_visible(const CoroutineObject* c) {
  if (c->awaiting == nullptr) return false;
  if (c->state == State::Suspended) return true;
  return awaited_shown_while_handing_on && c->state == State::Running && c->handing_on;
}

bool is_generator_or_coroutine(Borrowed object) {
  return PyGen_CheckExact(object.get()) || PyCoro_CheckExact(object.get());
}

void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // Wrapped, so that a tuple value is not taken for the constructor's arguments.
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
}

// ---- running the body ------------------------------------------------------

// Traceback entries of the running body carry the bare function name; the
// locals it binds are shown by its frame.
Call call_of(CoroutineObject* c) {
  Call call(c->function, *c->spec, c->spec->name);
  call.show_locals_through([](void* owner) { show_locals(static_cast<CoroutineObject*>(owner)); },
                           c);
  return call;
}

PySendResult conclude(CoroutineObject* c, RunningGuard& running, Call& call, Step step,
                      PyObject** out);

Ref stop_iteration_value(Borrowed stop);

// PyIter_Send(), which reads the value of a StopIteration that ends an
// iterator without the slot of its own from the exception itself, as here.
PySendResult send_to(Borrowed iterator, PyObject* sent, PyObject** result) {
  PyAsyncMethods* async = Py_TYPE(iterator.get())->tp_as_async;
  if (async != nullptr && async->am_send != nullptr) return async->am_send(iterator, sent, result);
  *result = sent == Py_None && PyIter_Check(iterator.get())
                ? Py_TYPE(iterator.get())->tp_iternext(iterator)
                : call_method(iterator, s_send, sent).release();
  if (*result != nullptr) return PYGEN_NEXT;
  if (!PyErr_Occurred()) {
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
  Ref stop = take_exception();
  *result = stop_iteration_value(stop).release();
  return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

// Sends `sent` to the awaited iterator: it yields (the coroutine stays
// suspended in the await), or the await ends and the body goes on.
PySendResult send_to_awaited(CoroutineObject* c, RunningGuard& running, Call& call, PyObject* sent,
                             PyObject** out) {
  PyObject* result = nullptr;
  Ref awaited = Ref::borrow(c->awaiting);
  PySendResult status = send_to(awaited, sent, &result);
  awaited.reset();
  if (status == PYGEN_NEXT) {
    running.suspend();
    *out = result;
    return PYGEN_NEXT;
  }
  Ref value = Ref::steal(result);
  release_awaited(c);
  Step step = c->body->resume(call, status == PYGEN_RETURN ? value.get() : nullptr);
  return conclude(c, running, call, std::move(step), out);
}

// The value a StopIteration carries, read from the exception itself as
// Python reads it: a subclass may make its `value` attribute say otherwise.
Ref stop_iteration_value(Borrowed stop) {
  static PyObject* field = nullptr;  // StopIteration.value, of a builtin type
  if (field == nullptr) {
    field = PyObject_GetAttr(PyExc_StopIteration, s_value);
    if (field == nullptr) return {};
  }
  return Ref::steal(Py_TYPE(field)->tp_descr_get(field, stop, PyExc_StopIteration));
}

// An exception raised where the coroutine awaits: a StopIteration is the
// awaited object's return value, anything else reaches the body.
PySendResult raise_at_await(CoroutineObject* c, RunningGuard& running, Call& call, PyObject** out) {
  Ref exception = take_exception();
  Ref value;
  if (matches(exception, PyExc_StopIteration)) {
    value = stop_iteration_value(exception);
    // Done with: its traceback may be all that keeps the awaited object.
    exception = value ? Ref() : take_exception();
  }
  release_awaited(c);
  if (!value) raise(std::move(exception));
  Step step = c->body->resume(call, value.get());
  return conclude(c, running, call, std::move(step), out);
}

// Ends a step of the body: it returned, failed, or asks to await an object.
PySendResult conclude(CoroutineObject* c, RunningGuard& running, Call& call, Step step,
                      PyObject** out) {
  for (;;) {
    switch (step.kind()) {
      case Step::Kind::Return:
        *out = step.value().release();
        running.finish();  // a finished body holds nothing, like a finished frame
        return PYGEN_RETURN;
      case Step::Kind::Error:
        add_traceback(call.traceback_name(), call.line());
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
          stop_iteration_to_runtime_error("coroutine raised StopIteration");
        }
        running.finish();
        return PYGEN_ERROR;
      case Step::Kind::Await:
        break;
    }
    Ref iterator = awaitable_iterator(step.value());
    step.value().reset();
    if (iterator) {
      c->awaiting = iterator.release();
      return send_to_awaited(c, running, call, Py_None, out);
    }
    step = c->body->resume(call, nullptr);
  }
}

// The step of advance(), running the body.
PySendResult take_step(CoroutineObject* c, PyObject* sent, bool thrown, bool started,
                       PyObject** out) {
  RunningGuard running(c);
  Call call = call_of(c);
  if (!started) return conclude(c, running, call, c->body->start(call), out);
  if (thrown) return raise_at_await(c, running, call, out);
  return send_to_awaited(c, running, call, sent != nullptr ? sent : Py_None, out);
}

// An exception thrown into a new coroutine is raised before its first
// statement: the body never runs.
PySendResult raise_before_start(CoroutineObject* c) {
  RunningGuard running(c);
  add_traceback(c->spec->name, c->spec->first_line);
  running.finish();
  return PYGEN_ERROR;
}

// take_step() inside the stand-in whose frame cr_frame shows.
PySendResult take_step_in_frame(CoroutineObject* c, PyObject* sent, bool thrown, bool started,
                                PyObject** out) {
  PySendResult status = PYGEN_ERROR;
  if (run_step(c, [&] { status = take_step(c, sent, thrown, started, out); })) return status;
  Py_CLEAR(*out);  // what the step gave, lost to the frame's failure
  return PYGEN_ERROR;
}

// One step of the coroutine, as the interpreter takes one for its own: sends
// `sent` in or, when `thrown`, raises the pending exception where the
// coroutine stands. `closing` marks the step that close() takes.
PySendResult advance(CoroutineObject* c, PyObject* sent, bool thrown, bool closing,
                     PyObject** out) {
  *out = nullptr;
  switch (c->state) {
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::Finished:
      // close() finds its pending GeneratorExit and is done.
      if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::Created:
      if (!thrown && sent != nullptr && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case State::Suspended:
      break;
  }
  const bool started = c->state != State::Created;
  NestedStep nested;
  if (!nested.entered()) {
    end_too_deep(c);
    return PYGEN_ERROR;
  }
  if (!started && thrown) return raise_before_start(c);
  if (c->stand_in != nullptr) return take_step_in_frame(c, sent, thrown, started, out);
  // take_step(), written out: a chain of coroutines nests here, and a frame
  // less is C stack kept for the code its innermost step runs.
  RunningGuard running(c);
  Call call = call_of(c);
  if (!started) return conclude(c, running, call, c->body->start(call), out);
  if (thrown) return raise_at_await(c, running, call, out);
  return send_to_awaited(c, running, call, sent != nullptr ? sent : Py_None, out);
}

PyObject* result_of_send(PySendResult status, PyObject* result) {
  if (status == PYGEN_RETURN) {
    set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
  }
  return result;  // the yielded value, or nullptr on error
}

// ---- protocol methods ------------------------------------------------------------

PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return advance(as_coroutine(self), arg, false, false, result);
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult status = advance(as_coroutine(self), arg, false, false, &result);
  return result_of_send(status, result);
}

PyObject* coroutine_iternext(PyObject* self) {
  PyObject* result = nullptr;
  PySendResult status = advance(as_coroutine(self), nullptr, false, false, &result);
  if (status == PYGEN_RETURN) {
    if (result != Py_None) set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// Closes the awaited iterator as Python closes the target of an await: a
// generator or coroutine directly, anything else through its `close` method
// if it has one (a failing lookup is reported as unraisable and ignored).
// Returns false with the exception of the close set.
bool close_awaited(Borrowed awaited) {
  Ref close = attr(awaited, s_close);
  if (!close) {
    if (is_generator_or_coroutine(awaited)) return false;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(awaited);
    }
    return true;
  }
  return static_cast<bool>(invoke(close));
}

// The exception that throw(type[, value[, traceback]]) names, normalised.
Ref thrown_exception(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  PyTypeObject* traceback = tb != nullptr ? traceback_type() : nullptr;
  if (tb != nullptr && traceback == nullptr) return {};
  if (tb != nullptr && !Py_IS_TYPE(tb, traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return {};
  }
  if (PyExceptionClass_Check(type)) {
    PyObject* t = Py_NewRef(type);
    PyObject* v = Py_XNewRef(value == Py_None ? nullptr : value);
    PyObject* b = Py_XNewRef(tb);
    // A constructor that fails makes its own exception the one thrown.
    PyErr_NormalizeException(&t, &v, &b);
    if (b != nullptr && v != nullptr) PyException_SetTraceback(v, b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    return Ref::steal(v);
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return {};
    }
    if (tb != nullptr) PyException_SetTraceback(type, tb);
    return Ref::borrow(type);
  }
  PyErr_Format(PyExc_TypeError,
               "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type)->tp_name);
  return {};
}

constexpr char throw_signature_deprecated[] =
    "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature "
    "instead.";

bool warn_of_throw_signature() {
  return PyErr_WarnEx(PyExc_DeprecationWarning, throw_signature_deprecated, 1) == 0;
}

// Hands a throw() on to an awaited generator or coroutine. Python hands the
// arguments on to its own as they are given, and warns of the deprecated
// form once. With `as_given`, they go to the awaited object's throw(), whose
// warning is then that one warning. Otherwise (the awaiter of this coroutine
// has warned already) the exception they name is handed on instead: the
// same for the awaited object itself, though an object that it awaits in
// turn gets that one exception where Python hands on the arguments. Only a
// coroutine of Python's own type could be handed them without a second
// warning.
Ref throw_into_generator(Borrowed awaited, PyObject* const* args, Py_ssize_t nargs, bool as_given) {
  if (nargs > 1 && !as_given) {
    // Arguments it would refuse are refused here, as by the awaited object
    // before it runs.
    Ref exception = thrown_exception(args[0], args[1], nargs > 2 ? args[2] : nullptr);
    return exception ? call_method(awaited, s_throw, exception.get()) : Ref();
  }
  PyObject* stack[] = {awaited.get(), args[0], nargs > 1 ? args[1] : nullptr,
                       nargs > 2 ? args[2] : nullptr};
  return Ref::steal(
      PyObject_VectorcallMethod(s_throw, stack, static_cast<size_t>(nargs) + 1, nullptr));
}

// Whether the throw() of an awaited generator or coroutine, handed the
// deprecated form, failed at its very first step, its warning turned into an
// error by a warnings filter: it is still suspended and the error is that
// warning, raised from no frame. That error is then the throw()'s own.
bool throw_signature_refused(Borrowed awaited) {
  if (!PyErr_ExceptionMatches(PyExc_DeprecationWarning)) return false;
  Ref raised = take_exception();
  bool refused =
      Py_IS_TYPE(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_DeprecationWarning));
  if (refused) {
    Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
    Ref args = Ref::steal(PyException_GetArgs(raised.get()));
    refused = !traceback && args && PyTuple_Check(args.get()) &&
              PyTuple_GET_SIZE(args.get()) == 1 &&
              PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0)) &&
              PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args.get(), 0),
                                               throw_signature_deprecated) == 0;
  }
  if (refused) {
    Ref suspended =
        attr(awaited, PyGen_CheckExact(awaited.get()) ? s_gi_suspended : s_cr_suspended);
    refused = suspended && suspended.get() == Py_True;
    PyErr_Clear();
  }
  raise(std::move(raised));
  return refused;
}

// awaited.throw(*args), through a method found beforehand.
Ref call_throw(Borrowed method, PyObject* const* args, Py_ssize_t nargs) {
  return Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
}

// handing_on() inside the frame that the coroutine shows.
template <typename Result, typename... Params, typename... Args>
Result handing_on_in_frame(CoroutineObject* c, Result (*hand_on)(Params...), Args... args) {
  Result result{};
  if (run_step(c, [&] {
        RunningGuard running(c, true);
        result = hand_on(args...);
      })) {
    return result;
  }
  return Result{};  // what it gave is dropped; the frame's failure is set
}

// `hand_on(args...)` run while the coroutine hands a throw() or close() on
// to what it awaits: it counts as running meanwhile, inside the frame it
// shows, if any (see run_step). A result that reads as a failure (nullptr,
// false) has its exception set.
template <typename Result, typename... Params, typename... Args>
Result handing_on(CoroutineObject* c, Result (*hand_on)(Params...), Args... args) {
  if (c->stand_in != nullptr) return handing_on_in_frame(c, hand_on, args...);
  RunningGuard running(c, true);
  return hand_on(args...);
}

// Resumes the coroutine with the pending exception raised where it stands.
PyObject* resume_raising(CoroutineObject* c) {
  PyObject* result = nullptr;
  PySendResult status = advance(c, Py_None, true, false, &result);
  return result_of_send(status, result);
}

// Hands throw() on to the object being awaited, as `yield from` does. Sets
// `handed_on` to false when the exception is to be raised in the coroutine
// itself instead: the awaited object has no `throw`, or it was a
// GeneratorExit and the awaited object closed cleanly. `warning_due`: the
// deprecated form was used and left to an awaited generator or coroutine
// to warn of (see throw_into_generator).
PyObject* hand_on_throw(CoroutineObject* c, PyObject* const* args, Py_ssize_t nargs,
                        bool warning_due, bool& handed_on) {
  handed_on = true;
  NestedStep nested;
  if (!nested.entered()) {
    Ref too_deep = take_exception();
    if (warning_due && !warn_of_throw_signature()) return nullptr;
    raise(std::move(too_deep));
    end_too_deep(c);
    return nullptr;
  }
  Ref awaited = Ref::borrow(c->awaiting);
  Ref yielded;
  if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit)) {
    const bool closed = handing_on(c, close_awaited, Borrowed(awaited));
    awaited.reset();
    if (closed) {
      handed_on = false;
      return nullptr;
    }
    return resume_raising(c);  // with the failure of the close
  }
  if (is_generator_or_coroutine(awaited)) {
    yielded = handing_on(c, throw_into_generator, Borrowed(awaited), args, nargs, warning_due);
    // Refused before anything happened: the coroutine stays as it is.
    if (!yielded && warning_due && throw_signature_refused(awaited)) return nullptr;
  } else {
    // Looked up before the coroutine counts as running, as Python does: code
    // run by the lookup may still drive the coroutine.
    Ref method = attr(awaited, s_throw);
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      handed_on = false;
      return nullptr;
    }
    yielded = handing_on(c, call_throw, Borrowed(method), args, nargs);
  }
  awaited.reset();
  if (yielded) return yielded.release();
  // The awaited object finished (a StopIteration carries its value) or failed.
  return resume_raising(c);
}

// throw() of the coroutine; `warn` of the deprecated form, unless the
// awaiter that hands it on has warned already.
PyObject* throw_into(CoroutineObject* c, PyObject* const* args, Py_ssize_t nargs, bool warn) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd",
                 nargs < 1 ? "at least" : "at most", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s",
                 nargs);
    return nullptr;
  }
  const bool hands_on = awaited_visible(c);
  // An awaited generator or coroutine is handed the arguments as given, and
  // its own warning is the one (see throw_into_generator).
  const bool generator_warns = warn && nargs > 1 && hands_on &&
                               is_generator_or_coroutine(c->awaiting) &&
                               !PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit);
  if (warn && nargs > 1 && !generator_warns && !warn_of_throw_signature()) return nullptr;
  if (hands_on) {
    bool handed_on = false;
    PyObject* result = hand_on_throw(c, args, nargs, generator_warns, handed_on);
    if (handed_on) return result;
  }
  Ref exception =
      thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exception) return nullptr;
  raise(std::move(exception));
  return resume_raising(c);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return throw_into(as_coroutine(self), args, nargs, true);
}

}  // namespace

PyObject* close_coroutine(CoroutineObject* c) {
  switch (c->state) {
    case State::Created:
      mark_finished(c);  // never started: released at once
      Py_RETURN_NONE;
    case State::Finished:
      Py_RETURN_NONE;
    case State::Running:
    case State::Suspended:
      break;
  }
  bool closed = true;
  if (awaited_visible(c)) {
    NestedStep nested;
    if (!nested.entered()) {
      end_too_deep(c);
      return nullptr;
    }
    Ref awaited = Ref::borrow(c->awaiting);
    closed = handing_on(c, close_awaited, Borrowed(awaited));
  }
  if (closed) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* result = nullptr;
  PySendResult status = advance(c, Py_None, true, true, &result);
  if (status == PYGEN_NEXT) {
    // The body went on instead of finishing.
    Py_DECREF(result);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (status == PYGEN_RETURN) {
    if constexpr (PY_VERSION_HEX >= 0x030D0000) return result;  // 3.13 hands the value on
    Py_DECREF(result);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

namespace {

PyObject* coroutine_close(PyObject* self, PyObject*) { return close_coroutine(as_coroutine(self)); }

PyObject* coroutine_await(PyObject* self);  // below, with the wrapper type
PyObject* coroutine_await_method(PyObject* self, PyObject*);

// ---- attributes ------------------------------------------------------------------

PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}

PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Suspended);
}

PyObject* get_awaiting(PyObject* self, void*) {
  CoroutineObject* c = as_coroutine(self);
  return Py_NewRef(awaited_visible(c) ? c->awaiting : Py_None);
}

// Read as Python's own coroutines are, with the audit event of their reading.
PyObject* get_code(PyObject* self, void*) {
  if (PySys_Audit("object.__getattr__", "Os", self, "cr_code") < 0) return nullptr;
  return Py_NewRef(function_code(as_coroutine(self)->function).get());
}

PyObject* get_frame(PyObject* self, void*) {
  if (PySys_Audit("object.__getattr__", "Os", self, "cr_frame") < 0) return nullptr;
  return shown_frame(as_coroutine(self));
}

PyObject* get_origin(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->origin); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->name); }

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }

// Names can be changed, to strings only.
int set_name_field(PyObject*& field, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_SETREF(field, Py_NewRef(value));
  return 0;
}

// The stand-in is named as the coroutine: a frame.clear() may warn of it.
int set_name(PyObject* self, PyObject* value, void*) {
  CoroutineObject* c = as_coroutine(self);
  if (set_name_field(c->name, value, "__name__ must be set to a string object") < 0) return -1;
  return rename_frame(c) ? 0 : -1;
}

int set_qualname(PyObject* self, PyObject* value, void*) {
  CoroutineObject* c = as_coroutine(self);
  if (set_name_field(c->qualname, value, "__qualname__ must be set to a string object") < 0) {
    return -1;
  }
  return rename_frame(c) ? 0 : -1;
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coroutine_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Called by name it hands out an iterator in any state; only an await
    // expression (the slot) refuses a coroutine that is being awaited.
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- lifetime ----------------------------------------------------------------------

void coroutine_finalize(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state == State::Finished) return;  // nothing to close, nothing to warn of
  Ref saved = take_exception();
  if (c->state == State::Created) {
    warn_never_awaited(self, c->origin);
    // Its stand-in, if any, has nothing more to show, nor to warn of.
    let_frame_go(c);
  } else {
    Ref closed = Ref::steal(coroutine_close(self, nullptr));
    if (!closed) PyErr_WriteUnraisable(self);
  }
  raise(std::move(saved));
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* c = as_coroutine(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->function);
  Py_VISIT(c->awaiting);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->origin);
  // The stand-in too, whose frame may hold what leads back here (its locals,
  // its names). The collector finalizes the coroutine before it (made
  // earlier, it comes first), which lets it go.
  if (int visited = visit_frame(c, visit, arg)) return visited;
  return c->body->traverse(visit, arg);
}

int coroutine_clear(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  release_awaited(c);
  let_frame_go(c);
  c->body->clear();
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  PyTypeObject* type = Py_TYPE(self);
  // Out of the collector's sight while its weak references are cleared: their
  // callbacks run Python code, and a collection started there must neither
  // hand out nor free the dying coroutine.
  PyObject_GC_UnTrack(self);
  if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // A finished coroutine needs no finalizer pass. One that is closed now is
  // tracked meanwhile: the finalizer may resurrect it.
  if (c->state != State::Finished) {
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    // Code run by the finalizer may have made new weak references.
    if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  }
  coroutine_clear(self);
  if (c->body != nullptr) c->body->~CoroutineBody();
  Py_CLEAR(c->function);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  Py_CLEAR(c->origin);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
  return PyUnicode_FromFormat("<compiled coroutine %U at %p>", as_coroutine(self)->qualname, self);
}

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

PyType_Spec coroutine_type_spec = {
    nullptr,  // named after the module when the type is made
    static_cast<int>(body_offset),
    1,  // the body's bytes
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// ---- the iterator that __await__ returns ----------------------------------------
//
// Like Python's own coroutines, the coroutine is awaitable but no iterator:
// `__await__` hands out this small iterator, which drives the coroutine.

PyTypeObject* wrapper_type = nullptr;

struct WrapperObject {
  PyObject ob_base;
  PyObject* coroutine;
  // Made for an await expression: the awaiting coroutine hands a throw() on
  // to it as Python hands one on to a coroutine of its own, without a second
  // DeprecationWarning for the three-argument form.
  bool for_await;
};

WrapperObject* as_wrapper(PyObject* self) { return reinterpret_cast<WrapperObject*>(self); }

PyObject* wrapped(PyObject* self) { return as_wrapper(self)->coroutine; }

PyObject* wrapper_iternext(PyObject* self) { return coroutine_iternext(wrapped(self)); }

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return coroutine_am_send(wrapped(self), arg, result);
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coroutine_send(wrapped(self), arg); }

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return throw_into(as_coroutine(wrapped(self)), args, nargs, !as_wrapper(self)->for_await);
}

PyObject* wrapper_close(PyObject* self, PyObject*) {
  return coroutine_close(wrapped(self), nullptr);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wrapped(self));
  return 0;
}

int wrapper_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->coroutine);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(wrapper_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in coroutine."},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_type_spec = {
    nullptr,  // named after the module when the type is made
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

PyObject* new_wrapper(PyObject* coroutine, bool for_await) {
  WrapperObject* wrapper = PyObject_GC_New(WrapperObject, wrapper_type);
  if (wrapper == nullptr) return nullptr;
  wrapper->coroutine = Py_NewRef(coroutine);
  wrapper->for_await = for_await;
  PyObject_GC_Track(wrapper);
  return reinterpret_cast<PyObject*>(wrapper);
}

// The await expression: a coroutine that something else awaits already is
// refused, and that awaiter keeps it.
PyObject* coroutine_await(PyObject* self) {
  if (awaited_visible(as_coroutine(self))) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return new_wrapper(self, true);
}

PyObject* coroutine_await_method(PyObject* self, PyObject*) { return new_wrapper(self, false); }

}  // namespace

bool ready_coroutine_type() {
  if (coroutine_type == nullptr) {
    coroutine_type = new_type(coroutine_type_spec, "compiled_coroutine");
  }
  if (coroutine_type != nullptr && wrapper_type == nullptr) {
    wrapper_type = new_type(wrapper_type_spec, "compiled_coroutine_wrapper");
  }
  return coroutine_type != nullptr && wrapper_type != nullptr && ready_frame_types();
}

PyObject* allocate_coroutine(const Call& call, size_t body_size, void*& storage) {
  Ref origin = coroutine_origin();
  if (!origin) return nullptr;
  CoroutineObject* c =
      PyObject_GC_NewVar(CoroutineObject, coroutine_type, static_cast<Py_ssize_t>(body_size));
  if (c == nullptr) return nullptr;
  c->spec = &call.spec();
  c->function = Py_NewRef(call.function().get());
  c->body = nullptr;
  c->awaiting = nullptr;
  c->name = Py_NewRef(function_name(call.function()).get());
  c->qualname = Py_NewRef(function_qualname(call.function()).get());
  c->origin = origin.release();
  c->stand_in = nullptr;
  c->parking = nullptr;
  c->frame = nullptr;
  c->weakrefs = nullptr;
  c->state = State::Created;
  c->place = Place::None;
  c->frame_busy = false;
  c->handing_on = false;
  storage = reinterpret_cast<char*>(c) + body_offset;
  return reinterpret_cast<PyObject*>(c);
}

PyObject* adopt_body(PyObject* coroutine, CoroutineBody* body) {
  as_coroutine(coroutine)->body = body;
  PyObject_GC_Track(coroutine);
  return coroutine;
}

}  // namespace frame
