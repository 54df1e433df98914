// The calling contract of module functions: arguments bound to parameters as
// Python binds them, annotated builtin types checked, and the exact messages
// of a refused call (all TypeError).
#pragma once

#include "function.h"
#include "ref.h"

namespace frame {

// What a function's parameters default to, as its `__defaults__` and
// `__kwdefaults__` stand at the call.
struct Defaults {
  Borrowed positional;  // a tuple for the last positional parameters, or none
  Borrowed keyword;     // a dict by keyword-only parameter name, or none
};

// Fills `bound` (one slot per parameter, all nullptr on entry) from the
// vectorcall arguments; `varnames` holds the parameter names. Parameters left
// empty take their default, as Python binds them; `held` keeps a reference to
// each keyword-only default taken, which the call may take out of its dict.
// False with the refusal raised.
bool bind_arguments(const FunctionSpec& spec, Borrowed varnames, const Defaults& defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound,
                    Ref* held);

// Converts the arguments of `int` parameters that are other numbers with
// int(), keeping the results in `converted`; run before the other checks, so
// that their refusals come first. False with the error raised.
bool convert_int_arguments(const FunctionSpec& spec, PyObject** bound, Ref* converted);

// Raises the refusal of `given` for the parameter `param` annotated with the
// builtin type `expected` (`expected_type`, when a subclass gets a note).
void refuse_argument(const char* param, const char* expected, PyTypeObject* expected_type,
                     PyObject* given);

// The checks of `str`, `str | None` and `dict` parameters, in parameter order;
// false with the first refusal raised.
inline bool check_argument_types(const FunctionSpec& spec, PyObject* const* bound) {
  for (size_t i = 0; i < spec.params.size(); ++i) {
    PyObject* value = bound[i];
    const char* name = spec.params[i].name;
    switch (spec.params[i].check) {
      case Check::Str:
        if (!PyUnicode_CheckExact(value)) {
          return refuse_argument(name, "str", &PyUnicode_Type, value), false;
        }
        break;
      case Check::StrOrNone:
        if (value != Py_None && !PyUnicode_CheckExact(value)) {
          return refuse_argument(name, "str", &PyUnicode_Type, value), false;
        }
        break;
      case Check::Dict:
        if (!PyDict_CheckExact(value)) {
          return refuse_argument(name, "dict", &PyDict_Type, value), false;
        }
        break;
      case Check::None:
      case Check::Int:
        break;
    }
  }
  return true;
}

}  // namespace frame
