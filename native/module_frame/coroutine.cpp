#include "coroutine.h"

#include <frameobject.h>

#include <cstddef>

#include "module.h"
#include "traceback.h"

namespace frame {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Finished };

struct CoroutineObject {
  PyObject ob_base;
  const FunctionSpec* spec;
  PyObject* function;   // the coroutine function that made it
  CoroutineBody* body;  // owned; nullptr once cleared
  PyObject* awaiting;   // the iterator delegated to while suspended
  PyObject* name;
  PyObject* qualname;
  PyObject* frame;  // made on demand for cr_frame
  PyObject* weakrefs;
  State state;
};

PyTypeObject* coroutine_type = nullptr;

CoroutineObject* as_coroutine(PyObject* object) {
  return reinterpret_cast<CoroutineObject*>(object);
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

// A StopIteration leaving the body would read as the coroutine's return; like
// Python, turn it into RuntimeError "coroutine raised StopIteration".
void stop_iteration_to_runtime_error() {
  Ref original = Ref::steal(PyErr_GetRaisedException());
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  Ref replacement = Ref::steal(PyErr_GetRaisedException());
  PyException_SetCause(replacement.get(), Py_NewRef(original.get()));
  PyException_SetContext(replacement.get(), original.release());
  PyErr_SetRaisedException(replacement.release());
}

PySendResult finish(CoroutineObject* c, Call& call, Step& step, PyObject** out);

// Hands the body what its await produced: `result`, or when nullptr the
// exception that is pending.
PySendResult continue_after_await(CoroutineObject* c, Call& call, PyObject* result,
                                  PyObject** out) {
  Step step = c->body->resume(call, result);
  return finish(c, call, step, out);
}

PySendResult delegate_send(CoroutineObject* c, Call& call, PyObject* sent, PyObject** out) {
  PyObject* result = nullptr;
  PySendResult status = PyIter_Send(c->awaiting, sent, &result);
  if (status == PYGEN_NEXT) {
    c->state = State::Suspended;
    *out = result;
    return PYGEN_NEXT;
  }
  Py_CLEAR(c->awaiting);
  Ref value = Ref::steal(result);
  return continue_after_await(c, call, status == PYGEN_RETURN ? value.get() : nullptr, out);
}

// Ends a step of the body: returns, fails, or starts awaiting an object.
PySendResult finish(CoroutineObject* c, Call& call, Step& step, PyObject** out) {
  switch (step.kind()) {
    case Step::Kind::Return:
      c->state = State::Finished;
      c->body->clear();  // a finished body holds nothing, like a finished frame
      *out = step.value().release();
      return PYGEN_RETURN;
    case Step::Kind::Error:
      c->state = State::Finished;
      c->body->clear();
      add_traceback(call.traceback_name(), call.line());
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) stop_iteration_to_runtime_error();
      *out = nullptr;
      return PYGEN_ERROR;
    case Step::Kind::Await:
      break;
  }
  Ref iterator = awaitable_iterator(step.value());
  step.value().reset();
  if (!iterator) return continue_after_await(c, call, nullptr, out);
  c->awaiting = iterator.release();
  return delegate_send(c, call, Py_None, out);
}

// Traceback entries of the running body carry the bare function name.
Call call_of(CoroutineObject* c) { return Call(c->function, *c->spec, c->spec->name); }

// One resumption of the coroutine, by send (`exception` false) or by throwing
// the exception that is set (`exception` true).
PySendResult resume(CoroutineObject* c, PyObject* sent, bool exception, PyObject** out) {
  *out = nullptr;
  switch (c->state) {
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::Created:
      if (!exception && sent != nullptr && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case State::Suspended:
      break;
  }
  const State previous = c->state;
  c->state = State::Running;
  Call call = call_of(c);
  if (previous == State::Created) {
    if (exception) {
      // Thrown in before the first statement: the body never runs.
      c->state = State::Finished;
      add_traceback(call.traceback_name(), call.spec().first_line);
      return PYGEN_ERROR;
    }
    Step step = c->body->start(call);
    return finish(c, call, step, out);
  }
  if (exception) {
    Py_CLEAR(c->awaiting);
    return continue_after_await(c, call, nullptr, out);
  }
  return delegate_send(c, call, sent != nullptr ? sent : Py_None, out);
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
  return resume(as_coroutine(self), arg, false, result);
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult status = resume(as_coroutine(self), arg, false, &result);
  return result_of_send(status, result);
}

PyObject* coroutine_iternext(PyObject* self) {
  PyObject* result = nullptr;
  PySendResult status = resume(as_coroutine(self), nullptr, false, &result);
  if (status == PYGEN_RETURN) {
    if (result != Py_None) set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* coroutine_await(PyObject* self);  // below, with the wrapper type

// Calls `close()` of the awaited iterator, if it has one. Returns false with
// the exception of the close set.
bool close_awaited(PyObject* iterator) {
  Ref close = Ref::steal(PyObject_GetAttrString(iterator, "close"));
  if (!close) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  Ref result = Ref::steal(PyObject_CallNoArgs(close.get()));
  return static_cast<bool>(result);
}

// Raises the pending GeneratorExit (or an error of the awaited object's close)
// inside the body, as `close()` and a GeneratorExit thrown in do.
PyObject* throw_generator_exit(CoroutineObject* c, bool closing) {
  c->state = State::Running;
  Ref awaited = Ref::steal(c->awaiting);
  c->awaiting = nullptr;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  if (awaited && !close_awaited(awaited.get())) pending = Ref::steal(PyErr_GetRaisedException());
  PyErr_SetRaisedException(pending.release());

  Call call = call_of(c);
  PyObject* result = nullptr;
  PySendResult status = continue_after_await(c, call, nullptr, &result);
  if (status == PYGEN_NEXT) {
    // The body went on instead of finishing.
    Py_DECREF(result);
    Py_CLEAR(c->awaiting);
    c->state = State::Finished;
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (!closing) return result_of_send(status, result);
  if (status == PYGEN_RETURN) {
    Py_DECREF(result);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  CoroutineObject* c = as_coroutine(self);
  switch (c->state) {
    case State::Created:
    case State::Finished:
      c->state = State::Finished;
      Py_RETURN_NONE;
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::Suspended:
      break;
  }
  PyErr_SetNone(PyExc_GeneratorExit);
  return throw_generator_exit(c, true);
}

// Sets the exception that throw(type[, value[, traceback]]) names.
bool set_thrown(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  Ref exception;
  if (PyExceptionClass_Check(type)) {
    PyObject* t = Py_NewRef(type);
    PyObject* v = Py_XNewRef(value == Py_None ? nullptr : value);
    PyObject* b = Py_XNewRef(tb);
    PyErr_NormalizeException(&t, &v, &b);
    if (b != nullptr && v != nullptr) PyException_SetTraceback(v, b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    exception = Ref::steal(v);
    if (!exception) return false;
  } else if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    exception = Ref::borrow(type);
    if (tb != nullptr) PyException_SetTraceback(exception.get(), tb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return false;
  }
  PyErr_SetRaisedException(exception.release());
  return true;
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CoroutineObject* c = as_coroutine(self);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd",
                 nargs < 1 ? "at least" : "at most", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s",
                 nargs);
    return nullptr;
  }
  if (nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                   "signature instead.",
                   1) < 0) {
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 ? args[2] : nullptr;

  if (c->state == State::Suspended && c->awaiting != nullptr) {
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
      if (!set_thrown(type, value, tb)) return nullptr;
      return throw_generator_exit(c, false);
    }
    // Delegate to the awaited iterator, as `yield from` does.
    Ref method = Ref::steal(PyObject_GetAttrString(c->awaiting, "throw"));
    if (!method && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    if (method) {
      c->state = State::Running;
      Ref yielded = Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
      c->state = State::Suspended;
      if (yielded) return yielded.release();
      // The awaited iterator finished (StopIteration carries its value) or failed.
      Py_CLEAR(c->awaiting);
      c->state = State::Running;
      PyObject* returned = nullptr;
      const bool finished = _PyGen_FetchStopIterationValue(&returned) == 0;
      Ref value = Ref::steal(returned);
      Call call = call_of(c);
      PyObject* result = nullptr;
      PySendResult status =
          continue_after_await(c, call, finished ? value.get() : nullptr, &result);
      return result_of_send(status, result);
    }
    PyErr_Clear();
  }
  if (!set_thrown(type, value, tb)) return nullptr;
  PyObject* result = nullptr;
  PySendResult status = resume(c, nullptr, true, &result);
  return result_of_send(status, result);
}

// ---- attributes ------------------------------------------------------------------

PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}

PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Suspended);
}

PyObject* get_awaiting(PyObject* self, void*) {
  CoroutineObject* c = as_coroutine(self);
  const bool suspended = c->state == State::Suspended && c->awaiting != nullptr;
  return Py_NewRef(suspended ? c->awaiting : Py_None);
}

PyObject* get_code(PyObject* self, void*) {
  return Py_NewRef(function_code(as_coroutine(self)->function).get());
}

PyObject* get_frame(PyObject* self, void*) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state == State::Finished) Py_RETURN_NONE;
  if (c->frame == nullptr) {
    Borrowed code = function_code(c->function);
    if (!module_globals()) Py_RETURN_NONE;
    c->frame = reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(),
                                                       reinterpret_cast<PyCodeObject*>(code.get()),
                                                       module_globals(), nullptr));
    if (c->frame == nullptr) return nullptr;
  }
  return Py_NewRef(c->frame);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coroutine_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(CoroutineObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(CoroutineObject, qualname), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coroutine_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- lifetime ----------------------------------------------------------------------

void coroutine_finalize(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state != State::Created && c->state != State::Suspended) return;
  Ref saved = Ref::steal(PyErr_GetRaisedException());
  if (c->state == State::Created) {
    c->state = State::Finished;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited",
                         c->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else {
    Ref closed = Ref::steal(coroutine_close(self, nullptr));
    if (!closed) PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(saved.release());
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* c = as_coroutine(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->function);
  Py_VISIT(c->awaiting);
  Py_VISIT(c->frame);
  if (c->body != nullptr) return c->body->traverse(visit, arg);
  return 0;
}

int coroutine_clear(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  Py_CLEAR(c->awaiting);
  Py_CLEAR(c->frame);
  if (c->body != nullptr) c->body->clear();
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  PyTypeObject* type = Py_TYPE(self);
  if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  coroutine_clear(self);
  delete c->body;
  c->body = nullptr;
  Py_CLEAR(c->function);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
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
    sizeof(CoroutineObject),
    0,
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
};

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* wrapper_iternext(PyObject* self) { return coroutine_iternext(wrapped(self)); }

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return coroutine_am_send(wrapped(self), arg, result);
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coroutine_send(wrapped(self), arg); }

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coroutine_throw(wrapped(self), args, nargs);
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
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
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

PyObject* coroutine_await(PyObject* self) {
  WrapperObject* wrapper = PyObject_GC_New(WrapperObject, wrapper_type);
  if (wrapper == nullptr) return nullptr;
  wrapper->coroutine = Py_NewRef(self);
  PyObject_GC_Track(wrapper);
  return reinterpret_cast<PyObject*>(wrapper);
}

}  // namespace

bool ready_coroutine_type() {
  if (coroutine_type == nullptr) {
    coroutine_type = new_type(coroutine_type_spec, "compiled_coroutine");
  }
  if (coroutine_type != nullptr && wrapper_type == nullptr) {
    wrapper_type = new_type(wrapper_type_spec, "compiled_coroutine_wrapper");
  }
  return coroutine_type != nullptr && wrapper_type != nullptr;
}

PyObject* new_coroutine(const Call& call, std::unique_ptr<CoroutineBody> body) {
  CoroutineObject* c = PyObject_GC_New(CoroutineObject, coroutine_type);
  if (c == nullptr) return nullptr;
  c->spec = &call.spec();
  c->function = Py_NewRef(call.function().get());
  c->body = body.release();
  c->awaiting = nullptr;
  c->name = Py_NewRef(function_name(call.function()).get());
  c->qualname = Py_NewRef(function_qualname(call.function()).get());
  c->frame = nullptr;
  c->weakrefs = nullptr;
  c->state = State::Created;
  PyObject_GC_Track(c);
  return reinterpret_cast<PyObject*>(c);
}

Ref awaitable_iterator(Borrowed value) {
  PyObject* object = value.get();
  if (PyCoro_CheckExact(object)) return Ref::borrow(object);
  if (PyGen_CheckExact(object)) {
    // A generator made a coroutine by types.coroutine.
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(object))));
    if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) {
      return Ref::borrow(object);
    }
  }
  PyAsyncMethods* async = Py_TYPE(object)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression",
                 Py_TYPE(object)->tp_name);
    return {};
  }
  Ref iterator = Ref::steal(async->am_await(object));
  if (!iterator) return {};
  if (PyCoro_CheckExact(iterator.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return {};
  }
  if (!PyIter_Check(iterator.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.get())->tp_name);
    return {};
  }
  return iterator;
}

}  // namespace frame
