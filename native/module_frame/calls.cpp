#include "calls.h"

namespace frame {

namespace {
constexpr size_t max_values = 8;
}

Ref invoke_kw(Borrowed callable, std::initializer_list<PyObject*> values, Borrowed kwnames) {
  PyObject* stack[max_values + 1] = {};
  size_t n = 0;
  for (PyObject* value : values) stack[1 + n++] = value;
  const size_t positional = n - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get()));
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                        positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref call_method_kw(Borrowed self, Borrowed name, std::initializer_list<PyObject*> values,
                   Borrowed kwnames) {
  PyObject* stack[max_values + 1] = {self};
  size_t n = 1;
  for (PyObject* value : values) stack[n++] = value;
  const size_t positional = n - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get()));
  return Ref::steal(PyObject_VectorcallMethod(name, stack, positional, kwnames));
}

namespace {

// Cuts the link back to `raised` from the context chain of `handled`, as
// Python does before it makes `handled` the context of `raised`: no cycle
// comes of it. A cycle the chain already has is left as it is.
void cut_link_to(Borrowed raised, Borrowed handled) {
  Borrowed slow = handled;  // moves at half speed, to tell a cycle
  bool move_slow = false;
  for (Borrowed at = handled;;) {
    Ref context = Ref::steal(PyException_GetContext(at));
    if (!context) return;
    if (context.get() == raised.get()) {
      PyException_SetContext(at, nullptr);
      return;
    }
    at = context.get();  // kept alive by the chain it belongs to
    if (at.get() == slow.get()) return;
    if (move_slow) slow = Ref::steal(PyException_GetContext(slow)).get();
    move_slow = !move_slow;
  }
}

}  // namespace

void chain(Ref handled) {
  Ref now = take_exception();
  if (now && handled && now.get() != handled.get()) {
    cut_link_to(now, handled);
    PyException_SetContext(now.get(), handled.release());
  }
  raise(std::move(now));
}

void stop_iteration_to_runtime_error(const char* message) {
  Ref original = take_exception();
  PyErr_SetString(PyExc_RuntimeError, message);
  Ref replacement = take_exception();
  PyException_SetCause(replacement.get(), Py_NewRef(original.get()));  // also hides the context
  PyException_SetContext(replacement.get(), original.release());
  raise(std::move(replacement));
}

}  // namespace frame
