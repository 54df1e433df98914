#include "json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;

// ---- TextBuffer --------------------------------------------------------------------

void TextBuffer::put(std::string_view text) {
  std::memcpy(cursor_, text.data(), text.size());
  cursor_ += text.size();
}

void TextBuffer::fill(char c, Py_ssize_t count) {
  std::memset(cursor_, c, static_cast<size_t>(count));
  cursor_ += count;
}

bool TextBuffer::grow(Py_ssize_t more) {
  const Py_ssize_t used = size();
  const Py_ssize_t capacity = end_ - begin_;
  if (more > PY_SSIZE_T_MAX - used) {
    PyErr_NoMemory();
    return false;
  }
  // A quarter more each time keeps the spare room, and so the peak, small;
  // large blocks grow in place (remapped) rather than by copying.
  Py_ssize_t wanted = used + more;
  const Py_ssize_t step = capacity / 4 + 1024;
  if (wanted - capacity < step && capacity <= PY_SSIZE_T_MAX - step) wanted = capacity + step;
  if (!array_) {
    array_ = Ref::steal(PyByteArray_FromStringAndSize(nullptr, wanted));
    if (!array_) return false;
  } else if (PyByteArray_Resize(array_.get(), wanted) != 0) {
    return false;
  }
  begin_ = PyByteArray_AsString(array_.get());
  cursor_ = begin_ + used;
  end_ = begin_ + wanted;
  return true;
}

bool TextBuffer::finish(Ref& bytes) {
  if (!array_ && !grow(0)) return false;
  if (PyByteArray_Resize(array_.get(), size()) != 0) return false;
  begin_ = cursor_ = end_ = nullptr;
  bytes = std::move(array_);
  return true;
}

namespace {

// ---- strings -------------------------------------------------------------------------

// What an ASCII character becomes inside a JSON string: itself (0), a
// two-character escape (the letter), or \u00XX (1).
constexpr std::array<char, 128> ascii_escapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

constexpr bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Bytes that `c` takes in the text; 0 for a lone surrogate, which UTF-8 cannot hold.
constexpr Py_ssize_t encoded_size(Py_UCS4 c) {
  if (c < 0x80) {
    const char escape = ascii_escapes[c];
    return escape == 0 ? 1 : escape == 1 ? 6 : 2;
  }
  if (c < 0x800) return 2;
  if (c < 0x10000) return is_surrogate(c) ? 0 : 3;
  return 4;
}

void put_escaped_ascii(char*& out, Py_UCS4 c) {
  const char escape = ascii_escapes[c];
  if (escape == 0) {
    *out++ = static_cast<char>(c);
  } else if (escape == 1) {
    static constexpr char hex[] = "0123456789abcdef";
    std::memcpy(out, "\\u00", 4);
    out[4] = hex[c >> 4];
    out[5] = hex[c & 0xF];
    out += 6;
  } else {
    out[0] = '\\';
    out[1] = escape;
    out += 2;
  }
}

void put_utf8(char*& out, Py_UCS4 c) {
  if (c < 0x80) {
    put_escaped_ascii(out, c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The quoted string: measured first, so that exactly its room is reserved.
template <typename Char>
bool put_string(TextBuffer& out, const Char* chars, Py_ssize_t length) {
  Py_ssize_t size = 2;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_ssize_t bytes = encoded_size(chars[i]);
    if (bytes == 0) return false;
    size += bytes;
  }
  if (!out.reserve(size)) return false;
  char* cursor = out.cursor();
  *cursor++ = '"';
  if (size == length + 2 && sizeof(Char) == 1) {
    // Nothing to escape and nothing beyond ASCII: the characters are the bytes.
    std::memcpy(cursor, chars, static_cast<size_t>(length));
    cursor += length;
  } else {
    for (Py_ssize_t i = 0; i < length; ++i) put_utf8(cursor, chars[i]);
  }
  *cursor++ = '"';
  out.advance(cursor - out.cursor());
  return true;
}

bool put_string(TextBuffer& out, PyObject* text) {
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return put_string(out, static_cast<const Py_UCS1*>(data), length);
    case PyUnicode_2BYTE_KIND:
      return put_string(out, static_cast<const Py_UCS2*>(data), length);
    default:
      return put_string(out, static_cast<const Py_UCS4*>(data), length);
  }
}

// ---- numbers -------------------------------------------------------------------------

bool put_ascii(TextBuffer& out, std::string_view text) {
  if (!out.reserve(static_cast<Py_ssize_t>(text.size()))) return false;
  out.put(text);
  return true;
}

// int.__repr__ of an exact int.
bool put_int(TextBuffer& out, PyObject* value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) return false;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, small).ptr;
    return put_ascii(out, std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // Beyond 64 bits; the digit limit of int-to-str conversion applies as usual.
  Ref text = Ref::steal(PyObject_Repr(value));
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
  return digits != nullptr && put_ascii(out, std::string_view(digits, static_cast<size_t>(size)));
}

// float.__repr__: the shortest digits that read back as `x`, in fixed
// notation for 1e-4 <= |x| < 1e16 (with ".0" when they make a whole number),
// else as d.ddde+XX. The digits come from std::to_chars, which finds the same
// shortest, nearest digit string as the interpreter's own conversion.
bool put_float_repr(TextBuffer& out, double x) {
  char scientific[32];
  const auto written =
      std::to_chars(scientific, scientific + sizeof scientific, x, std::chars_format::scientific);
  if (written.ec != std::errc()) return false;
  // "-d.dddde+XX": split into sign, digits and the decimal exponent.
  std::string_view text(scientific, static_cast<size_t>(written.ptr - scientific));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e = 0;
  while (e < text.size() && text[e] != 'e') ++e;
  if (e == text.size()) return false;
  char digits[24];
  size_t count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // Room for the longest form: sign, "0.", 4 zeros, 17 digits, or digits,
  // 16 zeros and ".0", or the exponent form.
  if (!out.reserve(48)) return false;
  char* cursor = out.cursor();
  if (negative) *cursor++ = '-';
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(count);
  if (point <= -4 || point > 16) {
    *cursor++ = digits[0];
    if (n > 1) {
      *cursor++ = '.';
      std::memcpy(cursor, digits + 1, count - 1);
      cursor += n - 1;
    }
    *cursor++ = 'e';
    *cursor++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *cursor++ = '0';
    cursor = std::to_chars(cursor, cursor + 4, magnitude).ptr;
  } else if (point <= 0) {
    *cursor++ = '0';
    *cursor++ = '.';
    std::memset(cursor, '0', static_cast<size_t>(-point));
    cursor += -point;
    std::memcpy(cursor, digits, count);
    cursor += n;
  } else if (point < n) {
    std::memcpy(cursor, digits, static_cast<size_t>(point));
    cursor += point;
    *cursor++ = '.';
    std::memcpy(cursor, digits + point, static_cast<size_t>(n - point));
    cursor += n - point;
  } else {
    std::memcpy(cursor, digits, count);
    cursor += n;
    std::memset(cursor, '0', static_cast<size_t>(point - n));
    cursor += point - n;
    *cursor++ = '.';
    *cursor++ = '0';
  }
  out.advance(cursor - out.cursor());
  return true;
}

// The encoder's text for an exact float: float.__repr__, with its own names
// for the values that JSON has no number for.
bool put_float(TextBuffer& out, PyObject* value) {
  const double x = PyFloat_AS_DOUBLE(value);
  if (std::isnan(x)) return put_ascii(out, "NaN");
  if (std::isinf(x)) return put_ascii(out, x > 0 ? "Infinity" : "-Infinity");
  return put_float_repr(out, x);
}

// ---- containers ------------------------------------------------------------------------

// Units of the interpreter's C recursion budget, taken as the standard
// library's encoder takes them, so that the native encoder gives up wherever
// the interpreter would refuse the standard library's the same depth.
class RecursionUnits {
 public:
  RecursionUnits() = default;
  RecursionUnits(const RecursionUnits&) = delete;
  RecursionUnits& operator=(const RecursionUnits&) = delete;
  ~RecursionUnits() { give(held_); }

  // False (no exception set) when the budget is spent.
  bool take(int units) {
    for (int i = 0; i < units; ++i) {
      if (Py_EnterRecursiveCall("") != 0) {
        PyErr_Clear();
        return false;
      }
      ++held_;
    }
    return true;
  }

  void give(int units) {
    for (; units > 0 && held_ > 0; --units, --held_) Py_LeaveRecursiveCall();
  }

 private:
  int held_ = 0;
};

// The standard library's encoder takes per nested container at most two
// units (3.12: a generator resumed the unspecialised way enters the
// evaluation loop; 3.13: one in the C encoder), and less than this many
// before the first container.
constexpr int units_per_level = 2;
constexpr int units_before_encoding = 8;

class Encoder {
 public:
  Encoder(TextBuffer& out, int max_depth, std::string_view newline)
      : out_(out), max_depth_(max_depth), newline_(newline) {}

  bool encode(PyObject* value) {
    return max_depth_ > 0 && units_.take(units_before_encoding) && this->value(value, 0);
  }

 private:
  bool value(PyObject* value, int depth) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return put_string(out_, value);
    if (value == Py_None) return put_ascii(out_, "null");
    if (value == Py_True) return put_ascii(out_, "true");
    if (value == Py_False) return put_ascii(out_, "false");
    if (type == &PyLong_Type) return put_int(out_, value);
    if (type == &PyFloat_Type) return put_float(out_, value);
    if (type == &PyList_Type || type == &PyTuple_Type) return enter(depth) && array(value, depth);
    if (type == &PyDict_Type) return enter(depth) && object(value, depth);
    return false;
  }

  // A container costs the standard library a level of nesting, empty or not.
  // What the budget decides is whether there is room at the deepest level:
  // the units of each level are taken the first time it is reached and held
  // to the end.
  bool enter(int depth) {
    if (depth >= max_depth_) return false;
    if (depth < levels_reached_) return true;
    ++levels_reached_;
    return units_.take(units_per_level);
  }

  // The line break before an item, member or closing bracket at `depth`.
  bool line_break(int depth, char before = '\0') {
    const Py_ssize_t indent = 2 * static_cast<Py_ssize_t>(depth);
    if (!out_.reserve(1 + static_cast<Py_ssize_t>(newline_.size()) + indent)) return false;
    if (before != '\0') out_.put(before);
    out_.put(newline_);
    out_.fill(' ', indent);
    return true;
  }

  bool array(PyObject* sequence, int depth) {
    if (PySequence_Fast_GET_SIZE(sequence) == 0) return put_ascii(out_, "[]");
    if (!line_break(depth + 1, '[')) return false;
    // Nothing here runs Python code, so the sequence cannot change under us;
    // its size is read afresh all the same.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
      if (i > 0 && !line_break(depth + 1, ',')) return false;
      if (!value(PySequence_Fast_ITEMS(sequence)[i], depth + 1)) return false;
    }
    return line_break(depth) && put_ascii(out_, "]");
  }

  bool object(PyObject* dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) return put_ascii(out_, "{}");
    if (!line_break(depth + 1, '{')) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &member)) {
      if (Py_TYPE(key) != &PyUnicode_Type) return false;
      if (!first && !line_break(depth + 1, ',')) return false;
      first = false;
      if (!put_string(out_, key) || !put_ascii(out_, ": ") || !value(member, depth + 1)) {
        return false;
      }
    }
    return line_break(depth) && put_ascii(out_, "}");
  }

  TextBuffer& out_;
  const int max_depth_;
  const std::string_view newline_;
  RecursionUnits units_;
  int levels_reached_ = 0;
};

}  // namespace

bool encode_indented(Borrowed value, int max_depth, std::string_view newline, TextBuffer& out) {
  if (Encoder(out, max_depth, newline).encode(value)) return true;
  PyErr_Clear();  // whatever went wrong, the standard library meets it again
  return false;
}

}  // namespace tapedeck
