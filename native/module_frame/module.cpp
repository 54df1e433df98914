/*
 * Multi-phase initialisation for an extension module whose state is held once per process, plus
 * the namespace and import helpers that module code uses. init_module fills one definition with a
 * create and an exec slot. create_module binds the process to the first interpreter that asks and
 * hands back the module already held, if any. exec_module runs run_execution once; that readies
 * constants, types and functions, registers the module in sys.modules and runs the body. A failed
 * execution gets an "init" traceback entry and releases the module, so a later import starts
 * afresh; the helpers below read state.globals and so work only once execution has begun.
 */
#include "module.h"

#include <cinttypes>
#include <deque>
#include <string>
#include <vector>

#include "constants.h"
#include "coroutine.h"
#include "function.h"
#include "traceback.h"

namespace frame {

namespace {

// What the process keeps of its one copy of the module.
struct ProcessState {
  // Set by the first init_module call and never replaced; module_info dereferences it unchecked.
  ModuleInfo* info = nullptr;
  PyModuleDef def{};
  // Create, exec, and the zeroed entry that ends the slot list.
  PyModuleDef_Slot slots[3]{};
  // Recorded by the first create_module; a create from an interpreter with another id then fails
  // with ImportError.
  bool have_interpreter = false;
  int64_t interpreter_id = -1;
  PyObject* module = nullptr;   // owned while initialised
  PyObject* globals = nullptr;  // borrowed from `module`
  std::string init_name;        // "init <full name>", for traceback entries
};

ProcessState state;

// Copies spec.<attribute> into the namespace; a spec without it is no error.
bool copy_from_spec(Borrowed spec, const char* attribute, Borrowed dict, const char* key,
                    bool skip_none) {
  // A missing attribute raises AttributeError, which is cleared and counted as success; any other
  // error is passed on.
  Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  // Used for submodule_search_locations, so a plain module whose spec holds None gets no __path__.
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  // -1 here comes with an exception set.
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (!state.have_interpreter) {
    state.have_interpreter = true;
    state.interpreter_id = id;
  } else if (id != state.interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // A second create returns a new reference to the held module; exec_module then sees the same
  // object and returns 0.
  if (state.module != nullptr) return Py_NewRef(state.module);

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  Borrowed dict = PyModule_GetDict(module.get());
  // The first failure stops the copying, and the half-filled module is released with its Ref.
  if (!copy_from_spec(spec, "loader", dict, "__loader__", false) ||
      !copy_from_spec(spec, "origin", dict, "__file__", false) ||
      !copy_from_spec(spec, "parent", dict, "__package__", false) ||
      !copy_from_spec(spec, "submodule_search_locations", dict, "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

bool warn_on_version_mismatch() {
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  // When warning filters turn this into an error, the call fails and so does execution.
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime "
                          "version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, state.info->full_name,
                          "does not match", major, minor) == 0;
}

bool register_in_sys_modules(Borrowed module) {
  Borrowed modules = PySys_GetObject("modules");
  if (!modules) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.modules");
    return false;
  }
  Ref name = Ref::steal(PyUnicode_FromString(state.info->full_name));
  if (!name) return false;
  // 1 when present, 0 when absent, -1 on error: an existing entry is left as it is and counts as
  // success.
  int present = PySequence_Contains(modules, name.get());
  if (present != 0) return present > 0;
  return PyObject_SetItem(modules, name.get(), module) == 0;
}

bool check_builtins() {
  Borrowed builtins = PyEval_GetBuiltins();
  // Each name is checked once at import; the first missing one raises the same NameError that
  // Python code would.
  for (const char* name : state.info->builtins) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return false;
    Borrowed found = PyDict_GetItemWithError(builtins, key.get());
    if (!found) {
      // A lookup that errors keeps its own exception; NameError is set only for a plain miss.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
      return false;
    }
  }
  return true;
}

// Runs the execution steps; returns 0, or the line for the "init" traceback
// entry (1 for the frame's own steps), or -1 when no entry is to be added.
int run_execution(Borrowed module) {
  // Held before any step runs, so that module_globals is valid for all of them; exec_module clears
  // both on failure.
  state.module = Py_NewRef(module.get());
  state.globals = PyModule_GetDict(module);
  if (state.globals == nullptr) return 1;

  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins || PyDict_SetItemString(state.globals, "__builtins__", builtins.get()) != 0) {
    return 1;
  }
  if (!warn_on_version_mismatch()) return 1;
  // -1: a failure here adds no "init" traceback entry.
  if (!build_constants()) return -1;
  if (!ready_function_type()) return 1;
  // The coroutine type is readied only when some function is a coroutine; the first failure stops
  // the loop.
  for (const FunctionSpec* spec : state.info->functions) {
    if (spec->kind == FunctionKind::Coroutine && !ready_coroutine_type()) return 1;
  }
  if (!register_in_sys_modules(module)) return 1;
  if (!check_builtins()) return 1;
  if (!build_functions(state.info->functions)) return 1;
  // 0, or the body's failing source line, which becomes the line of the "init" entry.
  return state.info->body(module);
}

int exec_module(PyObject* module) {
  // The same object again means it has run already; a different object while one is held is
  // refused.
  if (state.module != nullptr) {
    if (state.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 state.info->short_name);
    return -1;
  }
  int line = run_execution(module);
  if (line == 0) return 0;
  if (line > 0) add_traceback(state.init_name.c_str(), line);
  // Give up the module, so that the next import starts afresh.
  state.globals = nullptr;
  Py_CLEAR(state.module);
  // A failure that left no exception still ends the import with an ImportError naming init_name.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, state.init_name.c_str());
  return -1;
}

}  // namespace

PyObject* init_module(ModuleInfo& info) {
  // Called again when the module is imported again: the definition stays.
  if (state.info != nullptr) return PyModuleDef_Init(&state.def);
  // Kept by address, so `info` must outlive the module.
  state.info = &info;
  state.init_name = std::string("init ") + info.full_name;
  state.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create_module)};
  state.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec_module)};
  state.slots[2] = {0, nullptr};
  state.def = {
      PyModuleDef_HEAD_INIT,
      info.short_name,
      info.doc,
      0,  // no per-module state: everything is kept once per process
      nullptr,
      state.slots,
      nullptr,
      nullptr,
      nullptr,
  };
  return PyModuleDef_Init(&state.def);
}

const ModuleInfo& module_info() { return *state.info; }

Borrowed module_globals() { return state.globals; }

Ref global(Borrowed name) {
  // Before execution has begun, only builtins are searched.
  if (state.globals != nullptr) {
    Borrowed value = PyDict_GetItemWithError(state.globals, name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
  }
  Borrowed value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
  if (value) return Ref::borrow(value);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
  return {};
}

PyTypeObject* new_type(PyType_Spec& spec, const char* name) {
  // A deque keeps earlier strings in place as it grows, so each type's name pointer stays valid.
  static std::deque<std::string> names;  // kept for the life of the types
  names.push_back(std::string(state.info->full_name) + "." + name);
  spec.name = names.back().c_str();
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

bool set_global(Borrowed name, Borrowed value) {
  return PyDict_SetItem(state.globals, name, value) == 0;
}

Ref import_module(Borrowed dotted_name) {
  // Level 0: absolute; with no fromlist the result is the top-level package.
  return Ref::steal(
      PyImport_ImportModuleLevelObject(dotted_name, state.globals, nullptr, nullptr, 0));
}

Ref import_from(Borrowed module_name, Borrowed name) {
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name.get()));
  if (!fromlist) return {};
  Ref module = Ref::steal(
      PyImport_ImportModuleLevelObject(module_name, state.globals, nullptr, fromlist.get(), 0));
  if (!module) return {};
  Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
  // Only AttributeError falls through to the sys.modules lookup; other errors are returned as they
  // are.
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  // A submodule that is loaded but not bound on its package yet.
  Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name.get()));
  if (!full_name) return {};
  Borrowed modules = PyImport_GetModuleDict();
  // For `from pkg import sub`, sys.modules["pkg.sub"] is returned when `pkg` has no attribute
  // `sub` yet.
  Borrowed loaded = PyDict_GetItemWithError(modules, full_name.get());
  if (loaded) return Ref::borrow(loaded);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
  return {};
}

bool import_and_bind(Borrowed dotted_name) {
  Ref module = import_module(dotted_name);
  if (!module) return false;
  // `import a.b` binds `a`, which is what the import returned.
  const Py_ssize_t length = PyUnicode_GetLength(dotted_name);
  const Py_ssize_t dot = PyUnicode_FindChar(dotted_name, '.', 0, length, 1);
  // -2 means an error is set; -1 means no dot.
  if (dot == -2) return false;
  Ref bound =
      dot < 0 ? Ref::borrow(dotted_name) : Ref::steal(PyUnicode_Substring(dotted_name, 0, dot));
  return bound && set_global(bound, module);
}

bool import_name_and_bind(Borrowed module_name, Borrowed name) {
  // The value is bound under `n`, with no `as` renaming.
  Ref value = import_from(module_name, name);
  return value && set_global(name, value);
}

}  // namespace frame
