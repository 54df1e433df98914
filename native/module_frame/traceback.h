// Traceback entries for failures in module code, and the frame objects that
// stand for module functions where Python code expects a frame.
#pragma once

#include "ref.h"

namespace frame {

// Adds an entry named `function_name` at `line` of the module's source file to
// the traceback of the exception being raised. `function_name` must outlive
// the process (it keys a cache of frames).
void add_traceback(const char* function_name, int line);

// A new coroutine of Python's own type, not started, whose code is named
// `name` (`qualname`) and begins at `first_line` of the module's source file:
// what stands in for a coroutine of module code where its frame is asked
// for. It delegates twice, first on `first_line`, then on `await_line`, each
// time to the object sent at a plain `yield` just before (the first of them
// reached by starting it with send(None)). `varnames`, when given, are local
// variables of its code that it never binds. `name` must outlive the
// process. nullptr with an exception set.
Ref new_stand_in_coroutine(const char* name, Borrowed qualname, int first_line, int await_line,
                           Borrowed varnames);

// The code of the function `stand_in` that `source` defines, compiled as
// part of the module's source file (out of sight of tracers and profilers),
// named `name` (`qualname`) and beginning at `first_line`. nullptr with an
// exception set.
Ref source_code(const char* source, Borrowed name, Borrowed qualname, int first_line);

// types.TracebackType; nullptr with an exception set.
PyTypeObject* traceback_type();

}  // namespace frame
