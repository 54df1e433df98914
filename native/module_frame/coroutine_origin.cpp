#include "coroutine_origin.h"

#include <frameobject.h>

#include "calls.h"
#include "constants.h"
#include "sys_settings.h"

namespace frame {

namespace {

Str s_co_filename{"co_filename"};
Str s_co_name{"co_name"};
Str s_warnings{"warnings"};
Str s_warn_unawaited_coroutine{"_warn_unawaited_coroutine"};
Str s_linecache{"linecache"};
Str s_traceback{"traceback"};

// (filename, line, function name) of a running frame.
Ref describe(PyFrameObject* frame) {
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  Ref filename = attr(code, s_co_filename);
  Ref name = filename ? attr(code, s_co_name) : Ref();
  if (!name) return {};
  return Ref::steal(
      Py_BuildValue("(OiO)", filename.get(), PyFrame_GetLineNumber(frame), name.get()));
}

// Whether the module `name` is loaded; false with an exception set on failure.
bool loaded(Borrowed name) {
  Ref module = Ref::steal(PyImport_GetModule(name));
  return static_cast<bool>(module);
}

// warnings._warn_unawaited_coroutine, the function the interpreter warns
// through of its own coroutines, imported if need be. While the interpreter
// shuts down nothing can be imported: then it is taken only when it can run
// without an import, that is, when the modules that list the creating
// frames of a coroutine with an origin are loaded too. (Python's own
// coroutines try it anyway and report the failing import as unraisable; those
// alive at exit usually go later, once the warnings module is gone, and warn
// plainly, as these do.) None found is no error.
Ref unawaited_warning_function(bool with_origin) {
  const long finalizing = sys_setting(SysSetting::Finalizing);
  if (finalizing < 0) PyErr_Clear();  // taken for shutting down: nothing is imported
  Ref module;
  if (finalizing == 0) {
    module = Ref::steal(PyImport_Import(s_warnings));
    if (!module && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
  } else {
    module = Ref::steal(PyImport_GetModule(s_warnings));
    if (module && with_origin && !(loaded(s_linecache) && loaded(s_traceback))) return {};
  }
  if (!module) return {};
  Ref function = attr(module, s_warn_unawaited_coroutine);
  if (!function && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return function;
}

}  // namespace

Ref coroutine_origin() {
  const long depth = sys_setting(SysSetting::CoroutineOriginTrackingDepth);
  if (depth < 0) return {};
  if (depth == 0) return Ref::borrow(Py_None);
  Ref frames = Ref::steal(PyList_New(0));
  if (!frames) return {};
  Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  for (long i = 0; i < depth && frame; ++i) {
    PyFrameObject* current = reinterpret_cast<PyFrameObject*>(frame.get());
    Ref where = describe(current);
    if (!where || PyList_Append(frames.get(), where.get()) != 0) return {};
    frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
  }
  return Ref::steal(PyList_AsTuple(frames.get()));
}

void warn_never_awaited(Borrowed coroutine, Borrowed origin) {
  bool warned = false;
  Ref warn = unawaited_warning_function(origin.get() != Py_None);
  if (warn) {
    Ref done = invoke(warn, coroutine.get());
    // A RuntimeWarning raised is the warning, turned into an error by a filter.
    warned = done || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(coroutine);
  if (warned) return;
  // Named as it is named now: the warning's code may have renamed it.
  Ref qualname = Ref::steal(PyObject_GetAttrString(coroutine.get(), "__qualname__"));
  if (!qualname || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                    qualname.get()) < 0) {
    PyErr_WriteUnraisable(coroutine);
  }
}

}  // namespace frame
