#include "section_file.h"

#include <algorithm>
#include <string_view>

#include "frame.h"
#include "json_text.h"
#include "watched.h"

namespace tapedeck {

using frame::attr;
using frame::Borrowed;
using frame::call_method;
using frame::call_method_kw;
using frame::invoke;
using frame::invoke_kw;
using frame::Names;
using frame::Ref;
using frame::Str;

namespace {

Str s_json{"json"};
Str s_json_encoder{"json.encoder"};
Str s_JSONEncoder{"JSONEncoder"};
Str s___init__{"__init__"};
Str s_encode{"encode"};
Str s_iterencode{"iterencode"};
Str s_dumps{"dumps"};
Str s_encode_basestring{"encode_basestring"};
Str s__make_iterencode{"_make_iterencode"};
Str s_c_make_encoder{"c_make_encoder"};
Str s_pathlib{"pathlib"};
#ifdef _WIN32
Str s_concrete_path{"WindowsPath"};
#else
Str s_concrete_path{"PosixPath"};
#endif
Str s_write_text{"write_text"};
Str s_open{"open"};
Str s_io{"io"};
Str s_text_encoding{"text_encoding"};
Str s_write{"write"};
Str s_close{"close"};
Str s_wb{"wb"};
Str s_utf_8{"utf-8"};
Names kw_dumps{"ensure_ascii", "indent"};
Names kw_encoding{"encoding"};

// What text mode writes for "\n" when no newline is asked for.
#ifdef _WIN32
constexpr std::string_view platform_newline = "\r\n";
#else
constexpr std::string_view platform_newline = "\n";
#endif

// Frames that the standard library's encoder needs besides one per nested
// container, with room to spare: nesting within the recursion limit less
// these is nesting the standard library encodes too.
constexpr int recursion_margin = 16;
// The native encoder recurses on the C stack; anything deeper is the
// standard library's, whatever the recursion limit.
constexpr int max_native_depth = 500;

// The standard library's own objects that the native path stands in for,
// with everything that a call of them looks up on its way.
struct StandardLibrary {
  bool json_known = false;
  Ref dumps;
  WatchList json;  // what json.dumps(..., indent=2) goes through

  bool path_known = false;
  Ref path_type;  // the concrete Path class of this platform
  Ref io_open;
  WatchList path;  // what Path.write_text goes through
};

// Kept for the life of the process, like the module's other state.
StandardLibrary& standard = *new StandardLibrary;

bool remember_json() {
  Ref json = Ref::steal(PyImport_Import(s_json));
  Ref encoder_module = Ref::steal(PyImport_Import(s_json_encoder));
  if (!json || !encoder_module) return false;
  WatchList& list = standard.json;
  standard.dumps = attr(json, s_dumps);
  Ref encoder = standard.dumps ? list.attribute(json, s_JSONEncoder) : Ref();
  return encoder && list.attribute(encoder, s___init__) && list.attribute(encoder, s_encode) &&
         list.attribute(encoder, s_iterencode) &&
         list.attribute(encoder_module, s_encode_basestring) &&
         list.attribute(encoder_module, s__make_iterencode) &&
         list.attribute(encoder_module, s_c_make_encoder);
}

bool remember_path() {
  Ref pathlib = Ref::steal(PyImport_Import(s_pathlib));
  Ref io = Ref::steal(PyImport_Import(s_io));
  if (!pathlib || !io) return false;
  WatchList& list = standard.path;
  standard.path_type = attr(pathlib, s_concrete_path);
  if (!standard.path_type || !PyType_Check(standard.path_type.get()) ||
      Py_TYPE(standard.path_type.get()) != &PyType_Type) {
    return false;
  }
  Ref write_text = list.attribute(standard.path_type, s_write_text);
  Ref open = write_text ? list.attribute(standard.path_type, s_open) : Ref();
  standard.io_open = open ? list.attribute(io, s_open) : Ref();
  return standard.io_open && list.attribute(io, s_text_encoding) &&
         list.global_of(write_text, s_io, io) && list.global_of(open, s_io, io);
}

// `json.dumps` is the standard library's, and so is everything it goes through.
bool json_untouched(Borrowed dumps) {
  return standard.json_known && dumps.get() == standard.dumps.get() && standard.json.untouched();
}

// `path` is a plain path of this platform whose write_text is the standard library's.
bool path_untouched(Borrowed path) {
  return standard.path_known &&
         Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(standard.path_type.get()) &&
         standard.path.untouched();
}

// with io.open(path, "wb") as f: f.write(data)
// What path.write_text(text, encoding="utf-8") does with the text's UTF-8
// bytes: the same open (create or truncate, the same errors naming the same
// path), the same buffered writer, the same close.
bool write_bytes_as_text(Borrowed path, Borrowed data) {
  Ref file = invoke(standard.io_open, path.get(), s_wb.get());
  if (!file) return false;
  if (!call_method(file, s_write, data.get())) {
    Ref error = frame::take_exception();
    if (!call_method(file, s_close)) {
      frame::chain(std::move(error));
    } else {
      frame::raise(std::move(error));
    }
    return false;
  }
  return static_cast<bool>(call_method(file, s_close));
}

}  // namespace

void remember_standard_library() {
  standard.json.clear();
  standard.path.clear();
  standard.json_known = remember_json();
  standard.path_known = remember_path();
  PyErr_Clear();
}

int NestingAllowance::get() {
  if (depth_ < 0) {
    int frames = 0;
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (frame) {
      ++frames;
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    }
    depth_ = std::clamp(Py_GetRecursionLimit() - frames - recursion_margin, 0, max_native_depth);
  }
  return depth_;
}

bool write_section_file(Borrowed path, Borrowed record, Borrowed dumps, NestingAllowance& nesting) {
  if (json_untouched(dumps)) {
    const bool direct = path_untouched(path);
    TextBuffer text;
    if (encode_indented(record, nesting.get(), direct ? platform_newline : "\n", text)) {
      if (direct) {
        Ref bytes;
        return text.finish(bytes) && write_bytes_as_text(path, bytes);
      }
      Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(text.data(), text.size(), nullptr));
      return decoded &&
             call_method_kw(path, s_write_text, {decoded.get(), s_utf_8.get()}, kw_encoding);
    }
  }
  // The standard library's own way, for everything the native one does not take.
  Ref indent = Ref::steal(PyLong_FromLong(2));
  Ref text = indent ? invoke_kw(dumps, {record.get(), Py_False, indent.get()}, kw_dumps) : Ref();
  return text && call_method_kw(path, s_write_text, {text.get(), s_utf_8.get()}, kw_encoding);
}

}  // namespace tapedeck
