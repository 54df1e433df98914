#include "genuine.h"

#include <cstring>
#include <map>
#include <vector>

#include "frame.h"
#include "stdlib_source.h"
#include "tracing.h"

namespace tapedeck::genuine {

using frame::attr;
using frame::Borrowed;
using frame::Ref;
using frame::Str;

namespace {

Str s___builtins__{"__builtins__"};
Str s___name__{"__name__"};
Str s___objclass__{"__objclass__"};
Str s___doc__{"__doc__"};
Str s___module__{"__module__"};

// Code objects found equal to what the standard library's source compiles
// to, each with the compiled code it was found equal to (which stands for one
// function of one file: equal to one function's code says nothing of
// another's). Code objects cannot change, so each pair is compared once.
struct EqualCode {
  Ref code;
  Ref expected;
};

std::vector<EqualCode>& equal_code = *new std::vector<EqualCode>;

// Codes made afresh over and over (code.replace() in a loop) would pile up:
// beyond this many the list starts again, which costs only comparisons.
constexpr size_t max_equal_code = 64;

bool compiled_from_stdlib(Borrowed code, const FunctionFacts& facts) {
  Borrowed expected = stdlib_code(facts.file, facts.qualname);
  if (!expected) return false;
  for (const EqualCode& known : equal_code) {
    if (known.code.get() == code.get() && known.expected.get() == expected.get()) return true;
  }
  if (PyObject_RichCompareBool(code, expected, Py_EQ) != 1) return false;
  if (equal_code.size() >= max_equal_code) equal_code.clear();
  equal_code.push_back({Ref::borrow(code), Ref::borrow(expected)});
  return true;
}

// A literal evaluated once, with no names in reach.
Ref literal(const char* text) {
  static std::map<const char*, Ref>& evaluated = *new std::map<const char*, Ref>;
  auto found = evaluated.find(text);
  if (found != evaluated.end()) return found->second;
  Ref code = Ref::steal(Py_CompileString(text, "<literal>", Py_eval_input));
  Ref names = code ? Ref::steal(PyDict_New()) : Ref();
  Ref empty = names ? Ref::steal(PyDict_New()) : Ref();
  if (!empty || PyDict_SetItem(names.get(), s___builtins__, empty.get()) != 0) return {};
  Ref value;
  {
    // Out of sight of tracers and profilers: no code of the caller's runs.
    frame::TracingSuspended suspended;
    value = Ref::steal(PyEval_EvalCode(code.get(), names.get(), names.get()));
  }
  if (value) evaluated.emplace(text, value);
  return value;
}

// The same value as the literal `expected`, of exactly its type; compared
// without running any Python code.
bool same_value(Borrowed actual, Borrowed expected) {
  PyObject* a = actual.get();
  PyObject* e = expected.get();
  if (e == Py_None || PyBool_Check(e)) return a == e;
  if (Py_TYPE(a) != Py_TYPE(e)) return false;
  if (PyLong_CheckExact(e) || PyUnicode_CheckExact(e))
    return PyObject_RichCompareBool(a, e, Py_EQ) == 1;
  if (PyTuple_CheckExact(e)) {
    if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(e)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(e); ++i) {
      if (!same_value(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(e, i))) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(e)) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(e)) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Exact str keys only, so that the lookups below run no Python code.
    while (PyDict_Next(a, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
    }
    position = 0;
    while (PyDict_Next(e, &position, &key, &value)) {
      Borrowed found = PyDict_GetItemWithError(a, key);
      if (!found || !same_value(found, value)) return false;
    }
    return true;
  }
  return false;
}

// `actual` (nullptr for none) is what the literal `text` (nullptr for none) gives.
bool as_literal(Borrowed actual, const char* text) {
  if (text == nullptr) return !actual;
  Ref expected = literal(text);
  return actual && expected && same_value(actual, expected);
}

bool module_named(Borrowed object, const char* module) {
  if (!object || !PyModule_Check(object.get())) return false;
  PyModuleDef* def = PyModule_GetDef(object);
  return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, module) == 0;
}

// The builtin `name` as the interpreter made it ("int.__repr__" for that method).
bool is_builtin(Borrowed value, const char* name) {
  if (std::strcmp(name, "int.__repr__") == 0) {
    Ref method =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "__repr__"));
    return method && method.get() == value.get();
  }
  PyObject* expected = builtin_object(name);
  return expected != nullptr ? value.get() == expected : c_function(value, "builtins", name);
}

bool defaults_are_builtins(Borrowed defaults, std::initializer_list<const char*> names) {
  if (!defaults || !PyTuple_CheckExact(defaults.get()) ||
      PyTuple_GET_SIZE(defaults.get()) != static_cast<Py_ssize_t>(names.size())) {
    return false;
  }
  Py_ssize_t i = 0;
  for (const char* name : names) {
    if (!is_builtin(PyTuple_GET_ITEM(defaults.get(), i++), name)) return false;
  }
  return true;
}

// Classes made by a class statement or by calling type() all free their
// instances with the same function; types made in C have their own.
bool made_by_python(PyTypeObject* type) {
  static void* python_dealloc = [] {
    Ref probe = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                 "probe", PyDict_New()));
    void* dealloc =
        probe ? PyType_GetSlot(reinterpret_cast<PyTypeObject*>(probe.get()), Py_tp_dealloc)
              : nullptr;
    PyErr_Clear();
    return dealloc;
  }();
  return python_dealloc == nullptr || PyType_GetSlot(type, Py_tp_dealloc) == python_dealloc;
}

bool builtins_untouched(Standing& standing, Borrowed function,
                        std::initializer_list<const char*> names) {
  if (names.size() == 0) return true;
  Borrowed globals = PyFunction_GetGlobals(function);
  Ref builtins = attr(function, s___builtins__);
  if (!builtins) return false;
  for (const char* name : names) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    // A global of that name would be found first.
    if (!key || !standing.watch_key(globals, key) || PyDict_Contains(globals, key.get()) != 0 ||
        !standing.watch_key(builtins, key)) {
      return false;
    }
    Ref value = Ref::borrow(PyDict_GetItemWithError(builtins.get(), key.get()));
    if (!value || !is_builtin(value, name)) return false;
  }
  return true;
}

// `dict[name]`, watched from now on; nullptr, without exception, when the
// dict has no such key.
Ref watched_item(Standing& standing, Borrowed dict, const char* name) {
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  if (!key || !standing.watch_key(dict, key)) return {};
  return Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
}

}  // namespace

bool function(Standing& standing, Borrowed object, const FunctionFacts& facts) {
  // Pinned before it is judged, so that any change to it, back to the
  // standard library's included, is seen.
  if (!PyFunction_Check(object.get()) || !standing.pin_function(object)) return false;
  return PyFunction_GetClosure(object) == nullptr &&
         compiled_from_stdlib(PyFunction_GetCode(object), facts) &&
         (facts.default_builtins.size() > 0
              ? defaults_are_builtins(PyFunction_GetDefaults(object), facts.default_builtins)
              : as_literal(PyFunction_GetDefaults(object), facts.defaults)) &&
         as_literal(PyFunction_GetKwDefaults(object), facts.kwdefaults) &&
         builtins_untouched(standing, object, facts.builtins);
}

Ref global(Standing& standing, Borrowed function, const char* name) {
  Borrowed globals = PyFunction_GetGlobals(function);
  return globals ? watched_item(standing, globals, name) : Ref();
}

Ref module_attribute(Standing& standing, Borrowed module, const char* name) {
  if (!module || !PyModule_CheckExact(module.get())) return {};
  Borrowed dict = PyModule_GetDict(module);
  return dict ? watched_item(standing, dict, name) : Ref();
}

Ref class_attribute(Standing& standing, PyTypeObject* type, const char* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return {};
  Ref order = Ref::borrow(mro);  // kept, should Python code replace it
  Ref found;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!standing.watch_type(base)) return {};
    if (found) continue;  // the later classes are watched all the same
    Ref dict = Ref::steal(PyType_GetDict(base));
    if (!dict || !standing.names_only(dict)) return {};
    Ref key = Ref::steal(PyUnicode_FromString(name));
    found = key ? Ref::borrow(PyDict_GetItemWithError(dict.get(), key.get())) : Ref();
    if (!found && PyErr_Occurred()) return {};
  }
  return found;
}

bool generic_instances(PyTypeObject* type) {
  return Py_TYPE(type) == &PyType_Type &&
         PyType_GetSlot(type, Py_tp_getattro) == reinterpret_cast<void*>(PyObject_GenericGetAttr) &&
         type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

bool c_function(Borrowed object, const char* module, const char* name) {
  if (!object || !PyCFunction_Check(object.get()) ||
      !module_named(PyCFunction_GetSelf(object), module)) {
    return false;
  }
  Ref own_name = attr(object, s___name__);
  return own_name && PyUnicode_Check(own_name.get()) &&
         PyUnicode_CompareWithASCIIString(own_name.get(), name) == 0;
}

bool c_type(Borrowed object, const char* module, const char* tp_name) {
  if (!object || !PyType_Check(object.get())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object.get());
  if (type->tp_name == nullptr || std::strcmp(type->tp_name, tp_name) != 0 ||
      made_by_python(type)) {
    return false;
  }
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return true;
  // A heap type made in C may name the module it belongs to.
  Borrowed owner = PyType_GetModule(type);
  if (!owner) {
    PyErr_Clear();
    return true;
  }
  return module_named(owner, module);
}

bool c_type_unchanged(Standing& standing, PyTypeObject* type) {
  if (!standing.watch_type(type)) return false;
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    if (PyUnicode_Compare(key, s___doc__) == 0 || PyUnicode_Compare(key, s___module__) == 0) {
      continue;
    }
    // What C puts there: descriptors of the type's own slots, methods and
    // members (instances of C types, bound to this type), and its __new__.
    if (PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_HEAPTYPE)) return false;
    if (PyCFunction_Check(value)) {
      if (PyCFunction_GetSelf(value) != reinterpret_cast<PyObject*>(type)) return false;
      continue;
    }
    Ref owner = attr(value, s___objclass__);
    if (!owner) {
      PyErr_Clear();
      return false;
    }
    if (owner.get() != reinterpret_cast<PyObject*>(type)) return false;
  }
  return true;
}

PyObject* builtin_object(const char* name) {
  static const struct {
    const char* name;
    PyObject* object;
  } objects[] = {
      {"bool", reinterpret_cast<PyObject*>(&PyBool_Type)},
      {"dict", reinterpret_cast<PyObject*>(&PyDict_Type)},
      {"float", reinterpret_cast<PyObject*>(&PyFloat_Type)},
      {"int", reinterpret_cast<PyObject*>(&PyLong_Type)},
      {"list", reinterpret_cast<PyObject*>(&PyList_Type)},
      {"str", reinterpret_cast<PyObject*>(&PyUnicode_Type)},
      {"tuple", reinterpret_cast<PyObject*>(&PyTuple_Type)},
      {"TypeError", PyExc_TypeError},
      {"ValueError", PyExc_ValueError},
  };
  for (const auto& entry : objects) {
    if (std::strcmp(entry.name, name) == 0) return entry.object;
  }
  return nullptr;
}

}  // namespace tapedeck::genuine
