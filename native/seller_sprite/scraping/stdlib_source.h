// What the standard library's own source compiles to: the evidence that a
// function found at run time is the standard library's, however it was
// reached, is that its code object equals the one compiled here from the file
// in the interpreter's standard library directory. That directory is taken
// from the search path the interpreter computed at startup and the file read
// with the C io module's own open, so that nothing Python code can change
// (sys.path, sysconfig, the import function, module attributes) decides what
// counts as the standard library's source. Audit hooks see it done (an "open"
// and a "compile" event a file, once per process); one that refuses them only
// keeps the fast paths from being taken.
#pragma once

#include "ref.h"

namespace tapedeck {

// The code object of the function `qualname` (for example
// "JSONEncoder.iterencode") as the standard library file `file` (relative to
// the standard library directory, for example "json/encoder.py") defines it.
// Each file is read and compiled once, with the interpreter's optimisation
// level, as the import system compiles it. Nullptr, possibly with an
// exception set, when it cannot be had.
frame::Borrowed stdlib_code(const char* file, const char* qualname);

// The code object of the lambda expression `source`, compiled on its own.
frame::Ref lambda_code(const char* source);

}  // namespace tapedeck
