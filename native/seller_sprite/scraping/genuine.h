// Evidence that an object is the standard library's own, as it made it,
// gathered into a `Standing` (which then watches or pins what was looked at).
//
// The evidence never rests on where an object was found (a module attribute
// may already hold a substitute when the module body runs): Python functions
// must have the code that the standard library's source compiles to, the
// defaults its source gives and globals that are again genuine; C functions
// and types must belong to the C module that defines them.
#pragma once

#include <initializer_list>

#include "ref.h"
#include "watched.h"

namespace tapedeck::genuine {

// What a standard-library Python function is made of.
struct FunctionFacts {
  const char* file;      // its source file, relative to the standard library directory
  const char* qualname;  // its qualified name there
  // Its defaults and keyword defaults as Python literals ("('', True)",
  // "{'sort_keys': False}"), or nullptr for none.
  const char* defaults = nullptr;
  const char* kwdefaults = nullptr;
  // Or: its defaults are these builtins, in order ("int.__repr__" for that
  // method of int).
  std::initializer_list<const char*> default_builtins = {};
  // The builtins it calls on the way a fast path stands in for: none of them
  // may be shadowed by a global, and each must be the interpreter's own.
  std::initializer_list<const char*> builtins = {};
};

// `object` is a Python function with `facts`, without closure; its code and
// defaults are pinned and the names of its builtins watched, in its globals
// and in its builtins.
bool function(Standing& standing, frame::Borrowed object, const FunctionFacts& facts);

// The global `name` as the function `function` reads it (that name of its
// namespace watched); nullptr, without exception, when it has none of that
// name or its namespace holds names that are not exact strs.
frame::Ref global(Standing& standing, frame::Borrowed function, const char* name);

// `module.name` for a plain module object (that name of its namespace
// watched); nullptr, without exception, when the namespace has no such name
// or holds names that are not exact strs.
frame::Ref module_attribute(Standing& standing, frame::Borrowed module, const char* name);

// `name` as attribute lookup finds it for instances of `type` (or on the
// class itself): in the first class along the method resolution order whose
// namespace holds it. Every class along the order is watched. Nullptr,
// without exception, when no class has it.
frame::Ref class_attribute(Standing& standing, PyTypeObject* type, const char* name);

// Instances of `type` have no attribute dict and look attributes up the
// generic way (no `__getattribute__` or `__getattr__` of a class), and `type`
// is an instance of `type` itself.
bool generic_instances(PyTypeObject* type);

// The C function `name` of the extension module `module`, named as its
// definition names it (the C io module calls itself "io": "io", "open").
bool c_function(frame::Borrowed object, const char* module, const char* name);

// A type defined in C, named `tp_name`, of the extension module `module`
// when it names one.
bool c_type(frame::Borrowed object, const char* module, const char* tp_name);

// A C type that lets Python change it: nothing but what C put there is in
// its namespace (watched from now on).
bool c_type_unchanged(Standing& standing, PyTypeObject* type);

// The object that the builtin `name` is in every interpreter, or nullptr when
// it is a function (checked with `c_function`).
PyObject* builtin_object(const char* name);

}  // namespace tapedeck::genuine
