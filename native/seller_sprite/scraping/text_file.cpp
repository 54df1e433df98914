#include "text_file.h"

#include <cerrno>

#include "frame.h"
#include "genuine.h"

namespace tapedeck {

using frame::attr;
using frame::Borrowed;
using frame::call_method;
using frame::invoke;
using frame::Ref;
using frame::Str;

namespace {

Str s_w{"w"};
Str s_utf_8{"utf-8"};
Str s_buffer{"buffer"};
Str s_write{"write"};
Str s_close{"close"};
Str s_line_buffering{"line_buffering"};
Str s__codecs{"_codecs"};
Str s_lookup{"lookup"};
Str s_name{"name"};
Str s_errno{"errno"};

// A text layer keeps back what it is given until it holds this many bytes;
// a text of at least this size goes to the buffer at once, whole.
constexpr Py_ssize_t text_chunk_size = 8192;

// The C codec registry's lookup, as the text layer consults it (directly,
// whatever the _codecs module's attribute holds now); found once.
Borrowed codec_lookup() {
  static Ref& lookup = *new Ref;
  if (!lookup) {
    Ref codecs = Ref::steal(PyImport_GetModule(s__codecs));
    Ref found = codecs ? attr(codecs, s_lookup) : Ref();
    if (found && genuine::c_function(found, "_codecs", "lookup")) lookup = std::move(found);
    if (PyErr_Occurred()) PyErr_Clear();
  }
  return lookup;
}

// Whether the text layer encodes UTF-8 itself (and so hands the buffer the
// very bytes given here): it does when the codec registry's "utf-8" codec
// calls itself that.
bool utf8_encoded_by_text_layer() {
  Borrowed lookup = codec_lookup();
  Ref info = lookup ? invoke(lookup, s_utf_8.get()) : Ref();
  Ref name = info ? attr(info, s_name) : Ref();
  const bool utf8 = name && PyUnicode_CheckExact(name.get()) &&
                    PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0;
  if (PyErr_Occurred()) PyErr_Clear();
  return utf8;
}

// The text layer's retry of a write that an interrupting signal cut short:
// true, with the error cleared, for an OSError with errno EINTR.
bool interrupted() {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  Ref error = frame::take_exception();
  Ref code = attr(error, s_errno);
  const bool eintr = code && PyLong_Check(code.get()) && PyLong_AsLong(code.get()) == EINTR;
  if (PyErr_Occurred()) PyErr_Clear();
  if (!eintr) frame::raise(std::move(error));
  return eintr;
}

// What f.write(text) does on a freshly opened file.
Ref write(Borrowed file, TextBuffer& encoded, const std::function<Ref()>& text) {
  Ref line_buffering = attr(file, s_line_buffering);
  const int by_line = line_buffering ? frame::truth(line_buffering) : -1;
  if (by_line < 0) return {};
  if (encoded.size() >= text_chunk_size && !by_line && utf8_encoded_by_text_layer()) {
    // The text layer would encode it and hand it to the buffer straight away.
    Ref buffer = attr(file, s_buffer);
    Ref bytes;
    if (!buffer || !encoded.finish(bytes)) return {};
    Ref written;
    do {
      written = call_method(buffer, s_write, bytes.get());
    } while (!written && interrupted());
    return written;
  }
  Ref str = text();
  return str ? call_method(file, s_write, str.get()) : Ref();
}

}  // namespace

bool write_text_file(Borrowed io_open, Borrowed path, TextBuffer& encoded,
                     const std::function<Ref()>& text) {
  Ref buffering = Ref::steal(PyLong_FromLong(-1));
  Ref file = buffering ? invoke(io_open, path.get(), s_w.get(), buffering.get(), s_utf_8.get(),
                                Py_None, Py_None)
                       : Ref();
  if (!file) return false;
  if (!write(file, encoded, text)) {
    // The with block's exit: closing, while the write's exception is handled.
    Ref error = frame::take_exception();
    Ref closed = frame::while_handling(error, [&] { return call_method(file, s_close); });
    if (closed) frame::raise(std::move(error));
    return false;
  }
  return static_cast<bool>(call_method(file, s_close));
}

}  // namespace tapedeck
