// Whether `path.write_text(text, encoding="utf-8")` is the standard library's
// for a path of a given class, down to the `io.open` it ends in, so that the
// text may be written natively through that same `io.open`.
#pragma once

#include <vector>

#include "ref.h"

namespace tapedeck {

// What write_text resolves to for paths of one class.
struct WriteTextWay {
  // Path.write_text (found along the class's method resolution order): the
  // function a caller's `path.write_text` binds to.
  frame::Ref write_text;
  // The standard library's io.open, which Path.open calls.
  frame::Ref io_open;
  // The Python code that write_text runs on its way.
  const std::vector<frame::Ref>* code = nullptr;
};

// The way, when write_text, open, the io functions and the builtins they use
// are all the standard library's for instances of `type`; nullptr otherwise.
// Valid until the next call. Never raises.
const WriteTextWay* genuine_write_text(PyTypeObject* type);

}  // namespace tapedeck
