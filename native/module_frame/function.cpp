#include "function.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding.h"
#include "calls.h"
#include "constants.h"
#include "module.h"
#include "traceback.h"

namespace frame {

namespace {

Str s___name__{"__name__"};
Str s___kwdefaults__{"__kwdefaults__"};

struct FunctionObject {
  PyObject ob_base;
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;    // a tuple, or none
  PyObject* kwdefaults;  // a dict, or none
  PyObject* annotations;
  PyObject* code;         // what `__code__` is now
  PyObject* native_code;  // the code that describes the native body
  PyObject* globals;      // the module's namespace
  PyObject* builtins;     // the builtins' namespace, as the module's __builtins__ gives it
  PyObject* type_params;  // a tuple, empty unless set
  // The Python function that runs a replaced `__code__`, made at the first
  // call after a change of what it is made of, or none.
  PyObject* replaced_function;
  std::uint64_t changes;  // of what the replaced function is made of
  PyObject* weakrefs;
  PyObject* varnames;              // the parameter names, for binding keywords
  PyObject* traceback_name;        // "<module>.<qualname>"
  const char* traceback_utf8;      // its text, kept by the string itself
  PyObject* inner_traceback_name;  // "<module>.<qualname>.<locals>.<inner name>", or none
  const char* inner_traceback_utf8;
  // Every parameter may be given by position and none converts its argument:
  // a call with one positional argument per parameter is bound as it stands.
  bool binds_as_given;
};

PyTypeObject* function_type = nullptr;
std::vector<FunctionObject*> functions;  // process-wide, one per FunctionSpec

thread_local const Call* running_call = nullptr;

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// The body, the result check and the traceback entry of a failure.
PyObject* run_body(const FunctionObject* f, PyObject* callable, PyObject* const* bound) {
  const FunctionSpec& spec = *f->spec;
  Call call(callable, spec, f->traceback_utf8);
  const Call* outer_call = std::exchange(running_call, &call);
  Ref result = Ref::steal(spec.body(call, bound));
  running_call = outer_call;
  if (result && spec.result == ResultCheck::DictOrNone && !check_dict_or_none(result)) {
    result.reset();
  }
  if (!result) add_traceback(call.traceback_name(), call.line());
  return result.release();
}

bool has_int_param(const FunctionSpec& spec) {
  for (const Param& param : spec.params) {
    if (param.check == Check::Int) return true;
  }
  return false;
}

// The Python function a replaced `__code__` runs as: made of that code, the
// function's namespace and its defaults, and named as the function.
Ref make_replaced_function(const FunctionObject* f) {
  // Held here: an audit hook sees the keyword-only defaults set, and may
  // change any of them meanwhile.
  const Ref code = Ref::borrow(f->code);
  const Ref qualname = Ref::borrow(f->qualname);
  const Ref name = Ref::borrow(f->name);
  const Ref defaults = Ref::borrow(f->defaults ? f->defaults : Py_None);
  const Ref kwdefaults = Ref::borrow(f->kwdefaults);
  Ref function = Ref::steal(PyFunction_NewWithQualName(code.get(), f->globals, qualname.get()));
  if (!function || PyFunction_SetDefaults(function.get(), defaults.get()) < 0 ||
      !set_attr(function, s___name__, name)) {
    return {};
  }
  // Set as an attribute, the only way for keyword-only defaults.
  if (kwdefaults && !set_attr(function, s___kwdefaults__, kwdefaults)) return {};
  return function;
}

// A call of a function whose `__code__` was replaced runs that code as a
// Python function would run it; the function is made once per change.
PyObject* run_replaced_code(FunctionObject* f, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  Ref function = Ref::borrow(f->replaced_function);
  if (!function) {
    const std::uint64_t changes = f->changes;
    if (!(function = make_replaced_function(f))) return nullptr;
    // Kept only if nothing changed while it was made; this call runs it all
    // the same, as made of what the function was when the call began.
    if (f->changes == changes) Py_XSETREF(f->replaced_function, Py_NewRef(function.get()));
  }
  return PyObject_Vectorcall(function.get(), args, nargsf, kwnames);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* f = as_function(callable);
  if (f->code != f->native_code) return run_replaced_code(f, args, nargsf, kwnames);
  const FunctionSpec& spec = *f->spec;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Every parameter given by position and none to convert: the arguments are
  // bound as they stand.
  if (kwnames == nullptr && f->binds_as_given &&
      nargs == static_cast<Py_ssize_t>(spec.params.size())) {
    if (!check_argument_types(spec, args)) return nullptr;
    return run_body(f, callable, args);
  }

  PyObject* bound[max_params] = {};
  Ref converted[max_params];  // also the keyword-only defaults taken
  // The defaults of this call: code it runs may set others.
  const Ref defaults = Ref::borrow(f->defaults);
  const Ref kwdefaults = Ref::borrow(f->kwdefaults);
  if (!bind_arguments(spec, f->varnames, {defaults, kwdefaults}, args, nargs, kwnames, bound,
                      converted) ||
      !convert_int_arguments(spec, bound, converted)) {
    add_traceback(f->traceback_utf8, spec.first_line);
    return nullptr;
  }
  if (!check_argument_types(spec, bound)) return nullptr;
  return run_body(f, callable, bound);
}

// ---- attributes ----------------------------------------------------------------

PyObject*& slot(PyObject* self, void* closure) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                       reinterpret_cast<std::ptrdiff_t>(closure));
}

#define FUNCTION_SLOT(field) reinterpret_cast<void*>(offsetof(FunctionObject, field))

PyObject* get_slot(PyObject* self, void* closure) { return Py_NewRef(slot(self, closure)); }

// Sets the slot to `value` when `accepts` it, else TypeError `refusal`
// (deleting is refused too).
int set_slot_checked(PyObject* self, PyObject* value, void* closure, bool (*accepts)(PyObject*),
                     const char* refusal) {
  if (value == nullptr || !accepts(value)) {
    PyErr_SetString(PyExc_TypeError, refusal);
    return -1;
  }
  Py_SETREF(slot(self, closure), Py_NewRef(value));
  return 0;
}

bool is_string(PyObject* value) { return PyUnicode_Check(value) != 0; }

// What the replaced function is made of changed: it is made anew.
void forget_replaced_function(PyObject* self) {
  FunctionObject* f = as_function(self);
  ++f->changes;
  Py_CLEAR(f->replaced_function);
}

int set_name(PyObject* self, PyObject* value, void* closure) {
  if (set_slot_checked(self, value, closure, is_string, "__name__ must be set to a string object") <
      0) {
    return -1;
  }
  forget_replaced_function(self);
  return 0;
}

int set_qualname(PyObject* self, PyObject* value, void* closure) {
  if (set_slot_checked(self, value, closure, is_string,
                       "__qualname__ must be set to a string object") < 0) {
    return -1;
  }
  forget_replaced_function(self);
  return 0;
}

int set_any_slot(PyObject* self, PyObject* value, void* closure) {
  Py_SETREF(slot(self, closure), Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

// None, or deleting them, leaves no annotations: read again, they are a new
// empty dict.
int set_annotations(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr || value == Py_None) {
    Py_CLEAR(slot(self, closure));
    return 0;
  }
  return set_slot_checked(
      self, value, closure, [](PyObject* v) { return PyDict_Check(v) != 0; },
      "__annotations__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void* closure) {
  PyObject*& annotations = slot(self, closure);
  if (annotations == nullptr && (annotations = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(annotations);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// The audit event of Python's own functions for a change of their signature
// or code: object.__setattr__, or object.__delattr__ when `value` is none.
bool audit_change(PyObject* self, const char* attribute, PyObject* value) {
  return (value != nullptr ? PySys_Audit("object.__setattr__", "OsO", self, attribute, value)
                           : PySys_Audit("object.__delattr__", "Os", self, attribute)) == 0;
}

PyObject* get_or_none(PyObject* self, void* closure) {
  PyObject* value = slot(self, closure);
  return Py_NewRef(value != nullptr ? value : Py_None);
}

// __defaults__ and __kwdefaults__: None or deleting leaves none; what is set
// is what the next call binds.
int set_defaults(PyObject* self, PyObject* value, void* closure) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  if (!audit_change(self, "__defaults__", value)) return -1;
  forget_replaced_function(self);
  Py_XSETREF(slot(self, closure), Py_XNewRef(value));
  return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void* closure) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  if (!audit_change(self, "__kwdefaults__", value)) return -1;
  forget_replaced_function(self);
  Py_XSETREF(slot(self, closure), Py_XNewRef(value));
  return 0;
}

PyObject* get_code(PyObject* self, void*) {
  if (PySys_Audit("object.__getattr__", "Os", self, "__code__") < 0) return nullptr;
  return Py_NewRef(as_function(self)->code);
}

// Any code object without free variables (nothing is closed over); a call
// then runs it (run_replaced_code), until the native code is set again.
int set_code(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyCode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
    return -1;
  }
  if (!audit_change(self, "__code__", value)) return -1;
  Ref free_names = Ref::steal(PyCode_GetFreevars(reinterpret_cast<PyCodeObject*>(value)));
  if (!free_names) return -1;
  const Py_ssize_t free_count = PyTuple_GET_SIZE(free_names.get());
  if (free_count != 0) {
    PyErr_Format(PyExc_ValueError, "%U() requires a code object with %zd free vars, not %zd",
                 as_function(self)->name, Py_ssize_t{0}, free_count);
    return -1;
  }
  forget_replaced_function(self);
  Py_SETREF(as_function(self)->code, Py_NewRef(value));
  return 0;
}

// What a Python function answers for its read-only members.
int refuse_readonly(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

int set_type_params(PyObject* self, PyObject* value, void* closure) {
  return set_slot_checked(
      self, value, closure, [](PyObject* v) { return PyTuple_Check(v) != 0; },
      "__type_params__ must be set to a tuple");
}

PyObject* get_is_coroutine(PyObject* self, void*) {
  if (as_function(self)->spec->kind != FunctionKind::Coroutine) Py_RETURN_FALSE;
  static PyObject* marker = nullptr;  // asyncio's marker, imported on first use
  if (marker == nullptr) {
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    Ref found =
        coroutines ? Ref::steal(PyObject_GetAttrString(coroutines.get(), "_is_coroutine")) : Ref();
    if (!found) {
      PyErr_Clear();
      Py_RETURN_TRUE;
    }
    marker = found.release();
  }
  return Py_NewRef(marker);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_slot, set_name, nullptr, FUNCTION_SLOT(name)},
    {"__qualname__", get_slot, set_qualname, nullptr, FUNCTION_SLOT(qualname)},
    {"__module__", get_slot, set_any_slot, nullptr, FUNCTION_SLOT(module)},
    {"__doc__", get_slot, set_any_slot, nullptr, FUNCTION_SLOT(doc)},
    {"__defaults__", get_or_none, set_defaults, nullptr, FUNCTION_SLOT(defaults)},
    {"__kwdefaults__", get_or_none, set_kwdefaults, nullptr, FUNCTION_SLOT(kwdefaults)},
    {"__annotations__", get_annotations, set_annotations, nullptr, FUNCTION_SLOT(annotations)},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__closure__", get_none, refuse_readonly, nullptr, nullptr},  // nothing is closed over
    {"__type_params__", get_slot, set_type_params, nullptr, FUNCTION_SLOT(type_params)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as "<module>.<qualname>", like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(FunctionObject, builtins), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Like a Python function: bound to an instance, itself on the class.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<compiled function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->globals);
  Py_VISIT(f->builtins);
  Py_VISIT(f->type_params);
  Py_VISIT(f->replaced_function);
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  Py_CLEAR(f->native_code);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->type_params);
  Py_CLEAR(f->replaced_function);
  Py_CLEAR(f->varnames);
  Py_CLEAR(f->traceback_name);
  Py_CLEAR(f->inner_traceback_name);
  f->inner_traceback_utf8 = nullptr;
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    nullptr,  // named after the module when the type is made
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---- building ------------------------------------------------------------------

// A tuple of the interned `texts`.
Ref make_names(std::span<const char* const> texts) {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  if (!names) return {};
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* name = PyUnicode_InternFromString(texts[i]);
    if (name == nullptr) return {};
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
  }
  return names;
}

// The parameter names, in order.
Ref make_varnames(const FunctionSpec& spec) {
  const char* names[max_params];
  for (size_t i = 0; i < spec.params.size(); ++i) names[i] = spec.params[i].name;
  return make_names(std::span<const char* const>(names, spec.params.size()));
}

Ref make_annotations(const FunctionSpec& spec) {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return {};
  auto put = [&](const char* key, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyDict_SetItemString(annotations.get(), key, value.get()) == 0;
  };
  for (const Param& param : spec.params) {
    if (param.annotation != nullptr && !put(param.name, param.annotation)) return {};
  }
  if (spec.return_annotation != nullptr && !put("return", spec.return_annotation)) return {};
  return annotations;
}

int code_flags(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::Coroutine:
      return CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE;
    case FunctionKind::Generator:
      return CO_OPTIMIZED | CO_NEWLOCALS | CO_NESTED | CO_GENERATOR;
    case FunctionKind::Plain:
      break;
  }
  return CO_OPTIMIZED | CO_NEWLOCALS;
}

// What a code object says of a function: the signature that `inspect` reads,
// the local names, its kind and where it begins.
struct CodeShape {
  const char* name;
  Borrowed qualname;
  int first_line;
  Py_ssize_t argcount;  // positional parameters
  int kwonly;
  Borrowed varnames;  // parameters, then locals
  FunctionKind kind;
  Borrowed consts;  // or none: no constants
};

Ref make_code(const CodeShape& shape) {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(module_info().source_path, shape.name, shape.first_line)));
  if (!empty) return {};
  Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref changes = Ref::steal(Py_BuildValue(
      "{s:n,s:i,s:n,s:O,s:i,s:O}", "co_argcount", shape.argcount, "co_kwonlyargcount", shape.kwonly,
      "co_nlocals", PyTuple_GET_SIZE(shape.varnames.get()), "co_varnames", shape.varnames.get(),
      "co_flags", code_flags(shape.kind), "co_qualname", shape.qualname.get()));
  if (!replace || !no_args || !changes) return {};
  if (shape.consts && PyDict_SetItemString(changes.get(), "co_consts", shape.consts) != 0) {
    return {};
  }
  return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

// The code object of the function's inner code, as the only constant.
Ref make_inner_consts(const FunctionSpec& spec, Borrowed qualname) {
  const InnerCode& inner = *spec.inner;
  Ref inner_qualname =
      Ref::steal(PyUnicode_FromFormat("%U.<locals>.%s", qualname.get(), inner.name));
  Ref varnames = inner_qualname ? make_names(inner.locals) : Ref();
  Ref code = varnames ? make_code({inner.name, inner_qualname, inner.first_line, 0, 0, varnames,
                                   inner.kind, nullptr})
                      : Ref();
  return code ? Ref::steal(PyTuple_Pack(1, code.get())) : Ref();
}

Ref make_function_code(const FunctionSpec& spec, Borrowed params, Borrowed qualname) {
  Ref locals = make_names(spec.locals);
  Ref varnames = locals ? Ref::steal(PySequence_Concat(params, locals.get())) : Ref();
  if (!varnames) return {};
  Ref consts;
  if (spec.inner != nullptr && !(consts = make_inner_consts(spec, qualname))) return {};
  const Py_ssize_t argcount = static_cast<Py_ssize_t>(spec.params.size()) - spec.kwonly;
  return make_code(
      {spec.name, qualname, spec.first_line, argcount, spec.kwonly, varnames, spec.kind, consts});
}

// Python functions keep the namespace of their module and the builtins that
// its `__builtins__` names; both are taken again when a later execution of the
// module reuses the function.
bool take_namespace(FunctionObject* f) {
  Borrowed globals = module_globals();
  Ref key = Ref::steal(PyUnicode_FromString("__builtins__"));
  if (!globals || !key) return false;
  Borrowed builtins = PyDict_GetItemWithError(globals, key.get());
  if (!builtins && PyErr_Occurred()) return false;
  if (!builtins) builtins = PyEval_GetBuiltins();
  if (PyModule_Check(builtins.get())) builtins = PyModule_GetDict(builtins);
  if (!builtins) return false;
  Py_XSETREF(f->globals, Py_NewRef(globals.get()));
  Py_XSETREF(f->builtins, Py_NewRef(builtins.get()));
  return true;
}

FunctionObject* make_function(const FunctionSpec& spec) {
  if (spec.params.size() > static_cast<size_t>(max_params)) {
    PyErr_Format(PyExc_SystemError, "%s() has more than %d parameters", spec.name, max_params);
    return nullptr;
  }
  FunctionObject* f = PyObject_GC_New(FunctionObject, function_type);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  f->binds_as_given = spec.kwonly == 0 && !has_int_param(spec);
  f->dict = f->name = f->qualname = f->module = f->doc = f->defaults = f->kwdefaults =
      f->annotations = f->code = f->native_code = f->globals = f->builtins = f->type_params =
          f->weakrefs = f->varnames = f->traceback_name = f->inner_traceback_name =
              f->replaced_function = nullptr;
  f->changes = 0;
  f->traceback_utf8 = f->inner_traceback_utf8 = nullptr;
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(f);

  Ref defaults;
  if (spec.defaults > 0) {
    defaults = Ref::steal(PyTuple_New(spec.defaults));
    if (!defaults) return nullptr;
    for (int i = 0; i < spec.defaults; ++i) PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
  }
  f->name = PyUnicode_InternFromString(spec.name);
  f->qualname = PyUnicode_FromString(spec.qualname);
  f->module = PyUnicode_FromString(module_info().full_name);
  f->doc = spec.doc != nullptr ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  f->defaults = defaults.release();
  f->annotations = make_annotations(spec).release();
  f->varnames = make_varnames(spec).release();
  f->type_params = PyTuple_New(0);
  f->traceback_name = PyUnicode_FromFormat("%s.%s", module_info().full_name, spec.qualname);
  if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations || !f->varnames ||
      !f->type_params || !f->traceback_name || !take_namespace(f)) {
    return nullptr;
  }
  f->traceback_utf8 = PyUnicode_AsUTF8(f->traceback_name);
  if (f->traceback_utf8 == nullptr) return nullptr;
  if (spec.inner != nullptr) {
    f->inner_traceback_name =
        PyUnicode_FromFormat("%U.<locals>.%s", f->traceback_name, spec.inner->name);
    if (f->inner_traceback_name == nullptr) return nullptr;
    f->inner_traceback_utf8 = PyUnicode_AsUTF8(f->inner_traceback_name);
    if (f->inner_traceback_utf8 == nullptr) return nullptr;
  }
  f->native_code = make_function_code(spec, f->varnames, f->qualname).release();
  if (!f->native_code) return nullptr;
  f->code = Py_NewRef(f->native_code);
  return reinterpret_cast<FunctionObject*>(owner.release());
}

FunctionObject* find(const FunctionSpec& spec) {
  for (FunctionObject* f : functions) {
    if (f->spec == &spec) return f;
  }
  return nullptr;
}

}  // namespace

const Call* current_call() { return running_call; }

bool ready_function_type() {
  if (function_type == nullptr) function_type = new_type(function_type_spec, "compiled_function");
  return function_type != nullptr;
}

bool build_functions(std::span<const FunctionSpec* const> specs) {
  for (const FunctionSpec* spec : specs) {
    if (FunctionObject* kept = find(*spec)) {  // from an earlier, failed execution
      if (!take_namespace(kept)) return false;
      continue;
    }
    FunctionObject* f = make_function(*spec);
    if (f == nullptr) return false;
    functions.push_back(f);
  }
  return true;
}

Borrowed function_object(const FunctionSpec& spec) {
  return reinterpret_cast<PyObject*>(find(spec));
}

Borrowed function_code(Borrowed function) { return as_function(function)->native_code; }
Borrowed function_name(Borrowed function) { return as_function(function)->name; }
Borrowed function_qualname(Borrowed function) { return as_function(function)->qualname; }

void fail_in_inner_code(const Call& call, int line) {
  const char* name = as_function(call.function())->inner_traceback_utf8;
  if (name != nullptr) add_traceback(name, line);
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    stop_iteration_to_runtime_error("generator raised StopIteration");
  }
}

bool check_dict_or_none(Borrowed value) {
  if (value.get() == Py_None || PyDict_CheckExact(value.get())) return true;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value.get())->tp_name);
  return false;
}

}  // namespace frame
