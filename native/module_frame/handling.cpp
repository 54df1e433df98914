#include "handling.h"

#include <vector>

#include "calls.h"
#include "function.h"
#include "module.h"
#include "traceback.h"

// Python keeps the exception being handled per running generator (a level),
// and PyErr_SetHandledException() sets that of the innermost. Setting the
// caller's level and restoring it afterwards cannot tell a level that held
// the same exception as the level below it from one that held none: so the
// body runs one level further in, inside a generator of our own whose level
// is set, and is left behind with the generator. Its code is named as the
// function running the body, at the line it is at, as the frame of a Python
// function would be for code that looks at the calling frames (logging).

namespace frame {

namespace {

// A generator that returns what `step()` returns, all on its first line.
constexpr char level_source[] = "def stand_in(step): return step(); yield\n";

struct CachedCode {
  const char* name;
  int line;
  PyObject* code;
};

std::vector<CachedCode> codes;  // one per function and line; few, kept for the process

// The code of the generator for the function `name` (`qualname`) at `line`.
Ref level_code(const char* name, const char* qualname, int line) {
  for (const CachedCode& cached : codes) {
    if (cached.name == name && cached.line == line) return Ref::borrow(cached.code);
  }
  Ref name_text = Ref::steal(PyUnicode_FromString(name));
  Ref qualname_text = name_text ? Ref::steal(PyUnicode_FromString(qualname)) : Ref();
  Ref code = qualname_text ? source_code(level_source, name_text, qualname_text, line) : Ref();
  if (!code) return {};
  codes.push_back({name, line, Ref(code).release()});
  return code;
}

// The step the generator calls: sets the generator's level, runs the body,
// and leaves the level as it found it. What the body raises is kept aside
// and raised by run_while_handling: passed through the generator, it would
// gain the generator's traceback entry, and a StopIteration would turn into
// a RuntimeError.
struct StepObject {
  PyObject ob_base;
  PyObject* exception;  // to be handled
  Ref (*run)(void*);    // none once the body has run
  void* body;
  PyObject* result;
  PyObject* failure;
};

PyTypeObject* step_type = nullptr;

PyObject* step_call(PyObject* self, PyObject*, PyObject*) {
  StepObject* step = reinterpret_cast<StepObject*>(self);
  Ref (*run)(void*) = std::exchange(step->run, nullptr);
  if (run == nullptr) Py_RETURN_NONE;
  PyErr_SetHandledException(step->exception);
  Ref result = run(step->body);
  PyErr_SetHandledException(nullptr);
  step->result = result.release();
  if (step->result == nullptr) step->failure = PyErr_GetRaisedException();
  Py_RETURN_NONE;
}

void step_dealloc(PyObject* self) {
  StepObject* step = reinterpret_cast<StepObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(step->exception);
  Py_XDECREF(step->result);
  Py_XDECREF(step->failure);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(step_call)},
    {0, nullptr},
};

PyType_Spec step_type_spec = {
    nullptr,  // named after the module when the type is made
    sizeof(StepObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    step_slots,
};

}  // namespace

Ref run_while_handling(Borrowed exception, Ref (*run)(void*), void* body) {
  if (step_type == nullptr && (step_type = new_type(step_type_spec, "handling_step")) == nullptr) {
    return {};
  }
  const Call* call = current_call();
  Ref code = call != nullptr ? level_code(call->spec().name, call->spec().qualname, call->line())
                             : level_code(module_info().short_name, module_info().short_name, 1);
  Ref function = code ? Ref::steal(PyFunction_New(code.get(), module_globals())) : Ref();
  StepObject* step = function ? PyObject_New(StepObject, step_type) : nullptr;
  if (step == nullptr) return {};
  step->exception = Py_NewRef(exception.get());
  step->run = run;
  step->body = body;
  step->result = step->failure = nullptr;
  Ref step_ref = Ref::steal(reinterpret_cast<PyObject*>(step));
  Ref generator = invoke(function, step_ref.get());
  PyObject* returned = nullptr;
  const PySendResult status =
      generator ? PyIter_Send(generator.get(), Py_None, &returned) : PYGEN_ERROR;
  Py_XDECREF(returned);
  step->run = nullptr;  // a step kept by someone does nothing when called again
  if (status == PYGEN_ERROR) return {};
  if (step->failure != nullptr) {
    PyErr_SetRaisedException(std::exchange(step->failure, nullptr));
    return {};
  }
  return Ref::steal(std::exchange(step->result, nullptr));
}

}  // namespace frame
