// Module lifecycle (multi-phase initialisation) and the module's namespace.
//
// Each extension module describes itself with one `ModuleInfo` and returns
// `frame::init_module(info)` from its `PyInit_` function. Everything the
// module keeps lives once per process: the first interpreter that imports it
// owns it, and importing it again returns the same module object.
#pragma once

#include <span>

#include "ref.h"

namespace frame {

struct FunctionSpec;

struct ModuleInfo {
  const char* short_name;   // "vaultkeep"
  const char* full_name;    // "ravelo.auth.storage.vaultkeep"
  const char* source_path;  // shown in traceback entries, with ".py"
  const char* doc;
  std::span<const char* const> builtins;  // builtins the body needs, checked once
  std::span<const FunctionSpec* const> functions;
  // The module body: returns 0, or the failing source line with an exception set.
  int (*body)(Borrowed module);
};

PyObject* init_module(ModuleInfo& info);

// The module being served, and its namespace; valid once execution has begun.
const ModuleInfo& module_info();
Borrowed module_globals();

// A global name as module code sees it: the module namespace, then builtins,
// looked up on every use. NameError "name '...' is not defined" otherwise.
Ref global(Borrowed name);

// `import a.b` (binds and returns the top-level package `a`).
Ref import_module(Borrowed dotted_name);
// `from m import n`: the attribute `n` of module `m`, or the loaded module "m.n".
Ref import_from(Borrowed module_name, Borrowed name);
// A type of the module from `spec`, named "<module>.<name>" so that it reports
// the module it belongs to.
PyTypeObject* new_type(PyType_Spec& spec, const char* name);

// Binds a name in the module namespace.
bool set_global(Borrowed name, Borrowed value);

// The import statements of a module body: `import a` (binding `a`) and
// `from m import n` (binding `n`).
bool import_and_bind(Borrowed dotted_name);
bool import_name_and_bind(Borrowed module_name, Borrowed name);

}  // namespace frame
