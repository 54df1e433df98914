#include "service_url.h"

#include <string_view>

#include "frame.h"
#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;
using frame::Str;

namespace {

Str s_urllib_parse{"urllib.parse"};
Str s_urlsplit{"urlsplit"};
Str s__coerce_args{"_coerce_args"};
Str s__splitparams{"_splitparams"};
Str s__splitnetloc{"_splitnetloc"};
Str s__checknetloc{"_checknetloc"};
Str s_ParseResult{"ParseResult"};
Str s_SplitResult{"SplitResult"};
Str s_uses_params{"uses_params"};
Str s_scheme_chars{"scheme_chars"};
Str s_leading_strip{"_WHATWG_C0_CONTROL_OR_SPACE"};
Str s_removed{"_UNSAFE_URL_BYTES_TO_REMOVE"};

struct Urlparse {
  bool known = false;
  Ref function;
  WatchList watched;  // the globals urlparse and urlsplit go through
  Ref removed;        // the list of characters urlsplit deletes from a URL
};

// Kept for the life of the process, like the module's other state.
Urlparse& standard = *new Urlparse;

constexpr bool printable_ascii(char c) { return c > ' ' && c < 0x7F; }

constexpr bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool scheme_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

constexpr char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ascii_contains_lowered(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lowered(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view ascii_view(Borrowed text) {
  return {static_cast<const char*>(PyUnicode_DATA(text.get())),
          static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()))};
}

// urlsplit deletes these strings from the URL before anything else; for a
// printable-ASCII URL that is a no-op as long as each holds something else.
bool removal_is_a_no_op() {
  Borrowed removed = standard.removed;
  if (!PyList_CheckExact(removed.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removed.get()); ++i) {
    Borrowed item = PyList_GET_ITEM(removed.get(), i);
    if (!PyUnicode_CheckExact(item.get())) return false;
    if (!PyUnicode_IS_ASCII(item.get())) continue;
    bool printable = PyUnicode_GET_LENGTH(item.get()) > 0;
    for (char c : ascii_view(item)) printable = printable && printable_ascii(c);
    if (printable) return false;
  }
  return true;
}

// The network location of a plain printable-ASCII URL, by urlsplit's rules:
// a scheme of scheme characters starting with a letter, then "//", then up
// to the first '/', '?' or '#'. False for any other shape.
bool plain_netloc(std::string_view url, std::string_view& netloc) {
  for (char c : url) {
    if (!printable_ascii(c)) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_letter(url[0])) return false;
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return false;
  }
  if (url.substr(colon + 1, 2) != "//") return false;
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  netloc = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  // Brackets are checked (and refused) by rules of their own.
  return netloc.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

void remember_urlparse(Borrowed urlparse) {
  standard.known = false;
  standard.watched.clear();
  standard.function = Ref::borrow(urlparse);
  Ref parse = Ref::steal(PyImport_Import(s_urllib_parse));
  WatchList& list = standard.watched;
  standard.removed = parse ? list.attribute(parse, s_removed) : Ref();
  standard.known = standard.removed && list.attribute(parse, s_urlsplit) &&
                   list.attribute(parse, s__coerce_args) && list.attribute(parse, s__splitparams) &&
                   list.attribute(parse, s__splitnetloc) && list.attribute(parse, s__checknetloc) &&
                   list.attribute(parse, s_ParseResult) && list.attribute(parse, s_SplitResult) &&
                   list.attribute(parse, s_uses_params) && list.attribute(parse, s_scheme_chars) &&
                   list.attribute(parse, s_leading_strip);
  PyErr_Clear();
}

int host_contains_without_urlparse(Borrowed urlparse, Borrowed url, Borrowed domain) {
  if (!standard.known || urlparse.get() != standard.function.get() ||
      !PyUnicode_CheckExact(url.get()) || !PyUnicode_IS_ASCII(url.get())) {
    return -1;
  }
  std::string_view netloc;
  if (!plain_netloc(ascii_view(url), netloc) || !standard.watched.untouched() ||
      !removal_is_a_no_op()) {
    return -1;
  }
  if (!PyUnicode_CheckExact(domain.get())) return -1;
  if (!PyUnicode_IS_ASCII(domain.get())) return 0;
  return ascii_contains_lowered(netloc, ascii_view(domain)) ? 1 : 0;
}

int contains_lowered(Borrowed text, Borrowed needle) {
  if (!PyUnicode_CheckExact(text.get()) || !PyUnicode_IS_ASCII(text.get()) ||
      !PyUnicode_CheckExact(needle.get())) {
    return -1;
  }
  // Lower-casing ASCII text leaves it ASCII: a needle beyond ASCII is never in it.
  if (!PyUnicode_IS_ASCII(needle.get())) return 0;
  return ascii_contains_lowered(ascii_view(text), ascii_view(needle)) ? 1 : 0;
}

}  // namespace tapedeck
