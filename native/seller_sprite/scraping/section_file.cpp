#include "section_file.h"

#include <algorithm>
#include <string_view>

#include "frame.h"
#include "json_text.h"
#include "observers.h"
#include "stdlib_json.h"
#include "stdlib_path.h"
#include "text_file.h"

namespace tapedeck {

using frame::attr;
using frame::Borrowed;
using frame::invoke_kw;
using frame::Names;
using frame::Ref;
using frame::Str;

namespace {

Str s_write_text{"write_text"};
Str s_utf_8{"utf-8"};
Names kw_dumps{"ensure_ascii", "indent"};
Names kw_encoding{"encoding"};

// What text mode writes for "\n" when no newline is asked for.
#ifdef _WIN32
constexpr std::string_view platform_newline = "\r\n";
#else
constexpr std::string_view platform_newline = "\n";
#endif

// Frames that the standard library's way takes besides one per nested
// container (save_all, dumps, encode and the encoder's generators), with
// room to spare: nesting within the recursion limit less these is nesting
// the standard library encodes too.
constexpr int recursion_margin = 16;
// The native encoder recurses on the C stack; anything deeper is the
// standard library's, whatever the recursion limit.
constexpr int max_native_depth = 500;

Ref decoded(const TextBuffer& text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), text.size(), nullptr));
}

}  // namespace

int NestingAllowance::get() {
  if (frames_ < 0) {
    frames_ = 0;
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (frame) {
      ++frames_;
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    }
  }
  return std::min(Py_GetRecursionLimit() - frames_ - recursion_margin, max_native_depth);
}

bool SectionFile::prepare(Borrowed path) {
  path_ = Ref::borrow(path);
  if (const WriteTextWay* way = genuine_write_text(Py_TYPE(path.get()))) {
    function_ = way->write_text;
    return true;
  }
  bound_ = attr(path, s_write_text);
  return static_cast<bool>(bound_);
}

bool SectionFile::write(Borrowed record, Borrowed dumps, NestingAllowance& nesting) {
  // Encoded natively only while no hook would see json.dumps's calls.
  if (json_dumps_genuine(dumps) && !calls_observed() && !local_events_on(json_dumps_code())) {
    // Written natively only while write_text is still the function it was,
    // its calls unwatched as well.
    const WriteTextWay* way = function_ ? genuine_write_text(Py_TYPE(path_.get())) : nullptr;
    const bool direct =
        way != nullptr && way->write_text.get() == function_.get() && !local_events_on(*way->code);
    const Ref io_open = direct ? way->io_open : Ref();
    TextBuffer text;
    const int depth = nesting.get();
    if (encode_indented(record, depth, direct ? platform_newline : "\n", text)) {
      if (!direct) {
        Ref str = decoded(text);
        return str && write_text(str);
      }
      return write_text_file(io_open, path_, text, [&]() -> Ref {
        if (platform_newline == "\n") return decoded(text);
        // The text layer makes the platform's line breaks of "\n" itself.
        TextBuffer plain;
        if (!encode_indented(record, depth, "\n", plain)) {
          PyErr_SetString(PyExc_SystemError, "the section text could not be encoded again");
          return {};
        }
        return decoded(plain);
      });
    }
  }
  // The standard library's own way, for everything the native one does not take.
  Ref indent = Ref::steal(PyLong_FromLong(2));
  Ref text = indent ? invoke_kw(dumps, {record.get(), Py_False, indent.get()}, kw_dumps) : Ref();
  return text && write_text(text);
}

bool SectionFile::write_text(Borrowed text) {
  if (bound_) return static_cast<bool>(invoke_kw(bound_, {text.get(), s_utf_8.get()}, kw_encoding));
  return static_cast<bool>(
      invoke_kw(function_, {path_.get(), text.get(), s_utf_8.get()}, kw_encoding));
}

}  // namespace tapedeck
