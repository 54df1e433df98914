/*
 * Binds vectorcall arguments to a module function's parameters and raises the TypeError messages
 * Python gives for a refused call. bind_arguments fills positional slots first, then keyword slots
 * by parameter name, then defaults, and reports a wrong count through count_error.
 * convert_int_arguments and refuse_argument serve the type checks made after binding. Each message
 * is built by raise_short_ascii when every part is short ASCII text, and by PyErr_Format with the
 * matching format otherwise, so both paths give the same text.
 */
#include "binding.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace frame {

namespace {

// Raises TypeError with the message that PyErr_Format would make of "%.200s"
// fields holding `parts`, built directly: only when every part is ASCII and
// short enough that nothing is cut. False, with nothing raised, otherwise.
bool raise_short_ascii(std::initializer_list<std::string_view> parts) {
  // No part may exceed 200 characters, so the "%.200s" cut never applies; if the parts total more
  // than 1024 bytes, the PyErr_Format path is used instead.
  char text[1024];
  size_t size = 0;
  for (std::string_view part : parts) {
    if (part.size() > 200 || size + part.size() > sizeof text) return false;
    for (char c : part) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    std::memcpy(text + size, part.data(), part.size());
    size += part.size();
  }
  // If the string cannot be made, its own error stays raised and true is still returned, so the
  // caller does not format again.
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size)));
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  return true;
}

// 24 characters hold any 64-bit signed decimal, which is at most 20 characters with the sign.
std::string_view decimal(Py_ssize_t value, char (&digits)[24]) {
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return {digits, static_cast<size_t>(end - digits)};
}

// `defaulted`: how many positional parameters have a default.
bool count_error(const FunctionSpec& spec, Py_ssize_t defaulted, Py_ssize_t given, bool too_many) {
  // With parameters a, b=1, c=2 and no keyword-only ones, defaulted is 2: no arguments gives "at
  // least 1 positional argument (0 given)", and four gives "at most 3 positional arguments (4
  // given)".
  const Py_ssize_t positional = static_cast<Py_ssize_t>(spec.params.size()) - spec.kwonly;
  const char* wording = "exactly";
  Py_ssize_t expected = positional;
  if (defaulted > 0) {
    wording = too_many ? "at most" : "at least";
    if (!too_many) expected = positional - defaulted;
  }
  const char* plural = expected == 1 ? "" : "s";
  char expected_digits[24];
  char given_digits[24];
  if (!raise_short_ascii({spec.name, "() takes ", wording, " ", decimal(expected, expected_digits),
                          " positional argument", plural, " (", decimal(given, given_digits),
                          " given)"})) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, wording, expected, plural, given);
  }
  // Always false, so callers can return its result directly.
  return false;
}

// The parameter a keyword names, as Python binds it: by identity first, then
// by `==` (which runs the `__eq__` of a str subclass). -1 when none matches,
// -2 with an exception set when a comparison fails.
Py_ssize_t find_param(PyObject* varnames, PyObject* key) {
  const Py_ssize_t count = PyTuple_GET_SIZE(varnames);
  // Identity is tried over all names before any `==`, so a matching name never runs a subclass
  // `__eq__`.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyTuple_GET_ITEM(varnames, i) == key) return i;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(varnames, i), key, Py_EQ);
    // RichCompareBool gives 1 on a match and -1 on an error; the error becomes -2.
    if (equal != 0) return equal > 0 ? i : -2;
  }
  return -1;
}

}  // namespace

bool bind_arguments(const FunctionSpec& spec, Borrowed varnames, const Defaults& defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound,
                    Ref* held) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec.params.size());
  const Py_ssize_t positional = count - spec.kwonly;
  // A tuple longer than the positional parameters gives the last of them its
  // last values, as Python takes them.
  const Py_ssize_t given_defaults =
      defaults.positional ? PyTuple_GET_SIZE(defaults.positional.get()) : 0;
  // With 3 positional parameters and a 5-item defaults tuple, defaulted is 3 and required is 0;
  // parameter i then takes item 5 - 3 + i, which is items 2, 3 and 4.
  const Py_ssize_t defaulted = given_defaults < positional ? given_defaults : positional;
  const Py_ssize_t required = positional - defaulted;

  // Too many positional arguments are refused before any keyword is looked at.
  if (nargs > positional) return count_error(spec, defaulted, nargs, true);
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
        return false;
      }
      const Py_ssize_t index = find_param(varnames, key);
      if (index == -2) return false;
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                     key);
        return false;
      }
      // A slot already filled by a positional argument or an earlier keyword means two values for
      // one parameter.
      if (bound[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     spec.name, key);
        return false;
      }
      // Keyword values follow the nargs positional ones in args, in kwnames order.
      bound[index] = args[nargs + k];
    }
  }

  for (Py_ssize_t i = nargs; i < positional; ++i) {
    if (bound[i] != nullptr) continue;
    // The index of the first missing required slot is reported as the count given; with required
    // 2, nothing positional, and only b passed by keyword, it reports 0 given.
    if (i < required) return count_error(spec, defaulted, i, false);
    bound[i] = PyTuple_GET_ITEM(defaults.positional.get(), given_defaults - positional + i);
  }
  for (Py_ssize_t i = positional; i < count; ++i) {
    if (bound[i] != nullptr) continue;
    PyObject* name = PyTuple_GET_ITEM(varnames.get(), i);
    if (defaults.keyword) {
      Borrowed value = PyDict_GetItemWithError(defaults.keyword, name);
      if (value) {
        // The dict item is only borrowed, and the call may take it out of the dict, so held keeps
        // it alive.
        held[i] = Ref::borrow(value);
        bound[i] = value;
        continue;
      }
      // A null result with no error set just means the name has no default.
      if (PyErr_Occurred()) return false;
    }
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", spec.name, name);
    return false;
  }
  return true;
}

void refuse_argument(const char* param, const char* expected, PyTypeObject* expected_type,
                     PyObject* given) {
  const char* type_name = Py_TYPE(given)->tp_name;
  const bool subclass = expected_type != nullptr && PyObject_TypeCheck(given, expected_type);
  // The short path is tried only when the argument is not a subclass; a subclass always goes
  // through PyErr_Format, so that the note can be added to the exception it raises.
  if (!subclass && raise_short_ascii({"Argument '", param, "' has incorrect type (expected ",
                                      expected, ", got ", type_name, ")"})) {
    return;
  }
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
               expected, type_name);
  if (!subclass) return;
  // The exception is taken out so add_note can be called on it, then raised again.
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref added = Ref::steal(PyObject_CallMethod(
      error.get(), "add_note", "s",
      "Instances of subclasses of builtin types are refused here: the argument must be "
      "exactly of the annotated type, which is stricter than PEP 484 asks."));
  if (!added) return;  // the failure of add_note replaces the refusal
  PyErr_SetRaisedException(error.release());
}

bool convert_int_arguments(const FunctionSpec& spec, PyObject** bound, Ref* converted) {
  for (size_t i = 0; i < spec.params.size(); ++i) {
    // Exact ints and parameters that are not Int are left as bound.
    if (spec.params[i].check != Check::Int || PyLong_CheckExact(bound[i])) continue;
    if (!PyNumber_Check(bound[i])) {
      refuse_argument(spec.params[i].name, "int", nullptr, bound[i]);
      return false;
    }
    // converted owns the new int and bound only points at it, so converted must outlive every use
    // of bound.
    converted[i] = Ref::steal(PyNumber_Long(bound[i]));
    if (!converted[i]) return false;
    bound[i] = converted[i].get();
  }
  return true;
}

}  // namespace frame
