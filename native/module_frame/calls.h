// Python calls made from module code: attribute access, calls by position
// and by keyword, truth tests, and the handling of caught exceptions.
#pragma once

#include <initializer_list>
#include <utility>

#include "ref.h"

namespace frame {

inline Ref attr(Borrowed object, Borrowed name) {
  return Ref::steal(PyObject_GetAttr(object, name));
}

inline bool set_attr(Borrowed object, Borrowed name, Borrowed value) {
  return PyObject_SetAttr(object, name, value) == 0;
}

// `bool(value)`: 1, 0, or -1 with an exception set.
inline int truth(Borrowed value) { return PyObject_IsTrue(value); }

// callable(*args)
template <typename... Args>
Ref invoke(Borrowed callable, Args... args) {
  PyObject* stack[] = {nullptr, static_cast<PyObject*>(args)...};
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                        sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(*args), looked up like a method call.
template <typename... Args>
Ref call_method(Borrowed self, Borrowed name, Args... args) {
  PyObject* stack[] = {self, static_cast<PyObject*>(args)...};
  return Ref::steal(PyObject_VectorcallMethod(name, stack, (sizeof...(Args) + 1), nullptr));
}

// callable(*positional, **dict(zip(kwnames, keyword_values))): `values` holds
// the positional arguments followed by one value per name in `kwnames`.
Ref invoke_kw(Borrowed callable, std::initializer_list<PyObject*> values, Borrowed kwnames);
Ref call_method_kw(Borrowed self, Borrowed name, std::initializer_list<PyObject*> values,
                   Borrowed kwnames);

// The exception being raised, taken out of the error indicator.
inline Ref take_exception() { return Ref::steal(PyErr_GetRaisedException()); }
inline void raise(Ref exception) { PyErr_SetRaisedException(exception.release()); }

// Runs `release` with the pending exception, if any, kept aside: what it
// frees may run Python code.
template <typename Release>
void keeping_exception(Release release) {
  Ref pending = take_exception();
  release();
  raise(std::move(pending));
}

// Marks the exception being raised as raised while `handled` was handled.
void chain(Ref handled);

inline bool matches(Borrowed exception, Borrowed type) {
  return PyErr_GivenExceptionMatches(exception, type) != 0;
}

// A StopIteration being raised out of a generator or coroutine would read as
// its return; like Python, replaces it with RuntimeError `message`, caused by
// it ("generator raised StopIteration", "coroutine raised StopIteration").
void stop_iteration_to_runtime_error(const char* message);

}  // namespace frame
