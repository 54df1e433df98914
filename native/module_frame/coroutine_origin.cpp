#include "coroutine_origin.h"

#include <frameobject.h>

#include "calls.h"
#include "constants.h"
#include "sys_settings.h"

namespace frame {

namespace {

Str s_co_filename{"co_filename"};
Str s_co_name{"co_name"};
Str s_linecache{"linecache"};
Str s_getline{"getline"};
Str s_traceback{"traceback"};
Str s_format_list{"format_list"};
Str s_warnings{"warnings"};
Str s_warn{"warn"};
Str s_created_at{"\nCoroutine created at (most recent call last)\n"};
Str s_newline{"\n"};
Str s_empty{""};
Str s_rstrip{"rstrip"};

// (filename, line, function name) of a running frame.
Ref describe(PyFrameObject* frame) {
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  Ref filename = attr(code, s_co_filename);
  Ref name = filename ? attr(code, s_co_name) : Ref();
  if (!name) return {};
  return Ref::steal(
      Py_BuildValue("(OiO)", filename.get(), PyFrame_GetLineNumber(frame), name.get()));
}

Ref module_attribute(Borrowed module_name, Borrowed name) {
  Ref module = Ref::steal(PyImport_Import(module_name));
  return module ? attr(module, name) : Ref();
}

// The "File ..., line ..., in ..." lines of the creating frames, outermost
// first, with their source lines, as traceback.format_list writes them.
Ref creation_lines(Borrowed origin) {
  Ref getline = module_attribute(s_linecache, s_getline);
  Ref format_list = getline ? module_attribute(s_traceback, s_format_list) : Ref();
  if (!format_list) return {};
  const Py_ssize_t count = PyTuple_GET_SIZE(origin.get());
  Ref entries = Ref::steal(PyList_New(count));
  if (!entries) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    Borrowed where = PyTuple_GET_ITEM(origin.get(), count - 1 - i);
    PyObject* filename = PyTuple_GET_ITEM(where.get(), 0);
    PyObject* line = PyTuple_GET_ITEM(where.get(), 1);
    Ref text = invoke(getline, filename, line);
    if (!text) return {};
    PyObject* entry = PyTuple_Pack(4, filename, line, PyTuple_GET_ITEM(where.get(), 2), text.get());
    if (entry == nullptr) return {};
    PyList_SET_ITEM(entries.get(), i, entry);
  }
  Ref lines = invoke(format_list, entries.get());
  return lines ? Ref::steal(PyUnicode_Join(s_empty, lines.get())) : Ref();
}

Ref never_awaited_message(Borrowed qualname, Borrowed origin) {
  Ref message =
      Ref::steal(PyUnicode_FromFormat("coroutine '%.50S' was never awaited", qualname.get()));
  if (!message || !PyTuple_Check(origin.get())) return message;
  Ref lines = creation_lines(origin);
  if (!lines) return {};
  Ref parts = Ref::steal(PyTuple_Pack(3, message.get(), s_created_at.get(), lines.get()));
  Ref text = parts ? Ref::steal(PyUnicode_Join(s_empty, parts.get())) : Ref();
  return text ? call_method(text, s_rstrip, s_newline.get()) : Ref();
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

bool warn_never_awaited(Borrowed coroutine, Borrowed qualname, Borrowed origin) {
  Ref message = never_awaited_message(qualname, origin);
  if (!message) return false;
  // As Python warns of its own coroutines: with the coroutine as the source,
  // which tracemalloc can tell the allocation of.
  Ref warn = module_attribute(s_warnings, s_warn);
  if (!warn) {
    PyErr_Clear();
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.get()) == 0;
  }
  Ref stack_level = Ref::steal(PyLong_FromLong(1));
  if (!stack_level) return false;
  return static_cast<bool>(
      invoke(warn, message.get(), PyExc_RuntimeWarning, stack_level.get(), coroutine.get()));
}

}  // namespace frame
