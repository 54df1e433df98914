#include "traceback.h"

#include <string>
#include <vector>

#include "calls.h"
#include "constants.h"
#include "module.h"
#include "tracing.h"

namespace frame {

namespace {

Str s_replace{"replace"};
Str s_gi_frame{"gi_frame"};
Str s_stand_in{"stand_in"};
Str s_throw{"throw"};
Names kw_code_names{"co_name", "co_qualname", "co_firstlineno"};
Names kw_code_flags{"co_flags"};
Names kw_code_locals{"co_varnames", "co_nlocals"};

// What the frame of a traceback entry runs: a generator function that is
// never started.
constexpr char stand_in_source[] = "def stand_in():\n    yield\n";
// What the stand-in of a coroutine runs (made a coroutine function): two
// delegations, each to the object sent at the plain `yield` before it, the
// first on the function's first line, the second on the line of the
// coroutine's await (this many lines further down).
std::string coroutine_stand_in_source(int await_offset) {
  std::string source = "def stand_in(): return ((yield from (yield)),\n";
  source.append(static_cast<size_t>(await_offset > 1 ? await_offset - 1 : 0), '\n');
  source += "    (yield from (yield)))\n";
  return source;
}

// Keyed by where the name is kept and the first line: functions of the same
// name may share the text of their name.
struct CachedCode {
  const char* name;
  int first_line;
  PyObject* code;
};

struct CodeCache {
  const char* source;
  std::vector<CachedCode> codes;
};

struct CachedFrame {
  const char* function_name;
  PyObject* frame;
};

// Functions are few; short lists searched from the back are enough. They
// live as long as the process.
CodeCache traceback_codes{stand_in_source, {}};
CodeCache coroutine_codes{nullptr, {}};  // each from a source of its own
std::vector<CachedFrame> frames;

// A new function `stand_in` of the module's source file, from `source`.
Ref stand_in_function(const char* source = stand_in_source) {
  TracingSuspended suspended;
  Ref module_code = Ref::steal(Py_CompileString(source, module_info().source_path, Py_file_input));
  Ref scope = module_code ? Ref::steal(PyDict_New()) : Ref();
  Ref defined =
      scope ? Ref::steal(PyEval_EvalCode(module_code.get(), scope.get(), scope.get())) : Ref();
  Borrowed function = defined ? PyDict_GetItemWithError(scope.get(), s_stand_in) : nullptr;
  if (!function && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "stand-in function missing");
  }
  return Ref::borrow(function);
}

// The code object of a function named `name` in the module's source file,
// compiled from `source` (or else the cache's), made once per name and first
// line; `flags`, when not -1, replace its own, and `varnames`, when given,
// name local variables that it never uses.
Ref stand_in_code(CodeCache& cache, const char* name, Borrowed qualname, int first_line,
                  int flags = -1, const char* source = nullptr, Borrowed varnames = {}) {
  for (auto it = cache.codes.rbegin(); it != cache.codes.rend(); ++it) {
    if (it->name == name && it->first_line == first_line) return Ref::borrow(it->code);
  }
  Ref name_text = Ref::steal(PyUnicode_FromString(name));
  Ref code = name_text ? source_code(source != nullptr ? source : cache.source, name_text, qualname,
                                     first_line)
                       : Ref();
  if (code && flags != -1) {
    Ref flag_value = Ref::steal(PyLong_FromLong(flags));
    code = flag_value ? call_method_kw(code, s_replace, {flag_value.get()}, kw_code_flags) : Ref();
  }
  if (code && varnames) {
    Ref count = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    code = count ? call_method_kw(code, s_replace, {varnames.get(), count.get()}, kw_code_locals)
                 : Ref();
  }
  if (!code) return {};
  cache.codes.push_back({name, first_line, Ref(code).release()});
  return code;
}

// A frame on `code`: that of a new generator, never started, whose globals
// are the module's namespace.
Ref frame_on(Borrowed code) {
  TracingSuspended suspended;
  Ref function = Ref::steal(PyFunction_New(code, module_globals()));
  Ref generator = function ? Ref::steal(PyObject_CallNoArgs(function.get())) : Ref();
  return generator ? attr(generator, s_gi_frame) : Ref();
}

// The frame that traceback entries named `function_name` point at; their
// line is the entry's own.
Borrowed traceback_frame(const char* function_name) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->function_name == function_name) return it->frame;
  }
  Ref qualname = Ref::steal(PyUnicode_FromString(function_name));
  Ref code = qualname ? stand_in_code(traceback_codes, function_name, qualname, 1) : Ref();
  Ref frame = code ? frame_on(code) : Ref();
  if (!frame) return nullptr;
  frames.push_back({function_name, frame.release()});
  return frames.back().frame;
}

}  // namespace

Ref source_code(const char* source, Borrowed name, Borrowed qualname, int first_line) {
  Ref function = stand_in_function(source);
  Ref line = function ? Ref::steal(PyLong_FromLong(first_line)) : Ref();
  return line ? call_method_kw(PyFunction_GetCode(function.get()), s_replace,
                               {name.get(), qualname.get(), line.get()}, kw_code_names)
              : Ref();
}

PyTypeObject* traceback_type() {
  static PyObject* type = nullptr;  // a builtin type: found once
  if (type == nullptr) {
    // The type of what the interpreter attaches to an exception that leaves
    // a generator; found so, it needs no import.
    TracingSuspended suspended;
    Ref function = stand_in_function();
    Ref generator = function ? Ref::steal(PyObject_CallNoArgs(function.get())) : Ref();
    Ref thrown = generator ? Ref::steal(PyObject_CallNoArgs(PyExc_RuntimeError)) : Ref();
    if (!thrown) return nullptr;
    if (call_method(generator, s_throw, thrown.get())) {
      PyErr_SetString(PyExc_SystemError, "stand-in generator ignored an exception");
      return nullptr;
    }
    Ref raised = take_exception();
    Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
    if (!traceback) {
      raise(std::move(raised));
      return nullptr;
    }
    type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(traceback.get())));
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

void add_traceback(const char* function_name, int line) {
  if (!module_globals()) return;
  Ref raised = take_exception();
  if (!raised) return;
  // The entry is only decoration: when it cannot be made, the failure stays as it is.
  Borrowed frame = traceback_frame(function_name);
  PyTypeObject* type = frame ? traceback_type() : nullptr;
  Ref older = Ref::steal(PyException_GetTraceback(raised.get()));
  Ref lineno = type ? Ref::steal(PyLong_FromLong(line)) : Ref();
  // tb_lasti -1: no instruction, so that readers take tb_lineno as the line.
  Ref no_instruction = lineno ? Ref::steal(PyLong_FromLong(-1)) : Ref();
  Ref entry = no_instruction
                  ? invoke(reinterpret_cast<PyObject*>(type), older ? older.get() : Py_None,
                           frame.get(), no_instruction.get(), lineno.get())
                  : Ref();
  if (entry) {
    PyException_SetTraceback(raised.get(), entry.get());
  } else {
    PyErr_Clear();
  }
  raise(std::move(raised));
}

Ref new_stand_in_coroutine(const char* name, Borrowed qualname, int first_line, int await_line,
                           Borrowed varnames) {
  if (!module_globals()) {
    PyErr_SetString(PyExc_SystemError, "module not initialised");
    return {};
  }
  const std::string source = coroutine_stand_in_source(await_line - first_line);
  Ref code = stand_in_code(coroutine_codes, name, qualname, first_line,
                           CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE, source.c_str(), varnames);
  Ref function = code ? Ref::steal(PyFunction_New(code.get(), module_globals())) : Ref();
  return function ? Ref::steal(PyObject_CallNoArgs(function.get())) : Ref();
}

}  // namespace frame
