// The indented JSON text of a Section file, written natively where that is
// byte for byte what the standard library's encoder writes.
#pragma once

#include <string_view>

#include "ref.h"

namespace tapedeck {

// Bytes that grow inside a bytearray, so that a file's write() takes them
// without a copy and the interpreter's allocator (and tracemalloc) sees them.
class TextBuffer {
 public:
  // Room for `more` bytes past the cursor; false with MemoryError set.
  bool reserve(Py_ssize_t more) { return end_ - cursor_ >= more || grow(more); }

  // Unchecked appends, after reserve().
  void put(char c) { *cursor_++ = c; }
  void put(std::string_view text);
  void fill(char c, Py_ssize_t count);
  char* cursor() { return cursor_; }
  void advance(Py_ssize_t count) { cursor_ += count; }

  Py_ssize_t size() const { return cursor_ - begin_; }
  const char* data() const { return begin_; }

  // The bytearray holding exactly the bytes written; false with an exception set.
  bool finish(frame::Ref& bytes);

 private:
  bool grow(Py_ssize_t more);

  frame::Ref array_;
  char* begin_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

// Appends to `out` the UTF-8 encoding of
//     json.dumps(value, ensure_ascii=False, indent=2)
// with `newline` at every line break, when `value` is made only of exact
// dict (with exact str keys), list, tuple, str, int, float, bool and None,
// holds no str with a lone surrogate, nests containers fewer than `max_depth`
// levels deep (nothing at all is taken for a `max_depth` below 1) and the
// interpreter's C recursion budget has room for what the standard library's
// encoder would take of it. Returns false, with no exception set and `out` in
// any state, for everything else: that is the standard library's to encode
// (or to refuse).
bool encode_indented(frame::Borrowed value, int max_depth, std::string_view newline,
                     TextBuffer& out);

}  // namespace tapedeck
