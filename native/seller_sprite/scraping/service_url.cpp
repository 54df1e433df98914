#include "service_url.h"

#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "genuine.h"
#include "observers.h"
#include "stdlib_source.h"
#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;
using frame::Str;

namespace {

using frame::attr;
using frame::call_method;
using genuine::FunctionFacts;

Str s_empty{""};
Str s___func__{"__func__"};
Str s___reduce__{"__reduce__"};

constexpr const char* parse_file = "urllib/parse.py";

const FunctionFacts urlparse_facts{
    .file = parse_file, .qualname = "urlparse", .defaults = "('', True)"};
const FunctionFacts coerce_args_facts{
    .file = parse_file, .qualname = "_coerce_args", .builtins = {"isinstance", "str"}};
const FunctionFacts noop_facts{.file = parse_file, .qualname = "_noop"};
const FunctionFacts urlsplit_facts{
    .file = parse_file, .qualname = "urlsplit", .defaults = "('', True)", .builtins = {"bool"}};
const FunctionFacts splitparams_facts{.file = parse_file, .qualname = "_splitparams"};
const FunctionFacts splitnetloc_facts{
    .file = parse_file, .qualname = "_splitnetloc", .defaults = "(0,)", .builtins = {"len", "min"}};
const FunctionFacts checknetloc_facts{.file = parse_file, .qualname = "_checknetloc"};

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
bool removal_is_a_no_op(Borrowed removed) {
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

// urlsplit strips these from the front of the URL: a no-op for a printable
// URL as long as none of them is printable.
bool stripping_is_a_no_op(Borrowed characters) {
  if (!characters || !PyUnicode_CheckExact(characters.get())) return false;
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(characters.get()); ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(characters.get(), i);
    if (c < 0x80 && printable_ascii(static_cast<char>(c))) return false;
  }
  return true;
}

// The scheme characters urlsplit accepts are, among printable ASCII, exactly
// those that `scheme_char` accepts.
bool same_scheme_characters(Borrowed characters) {
  if (!characters || !PyUnicode_CheckExact(characters.get())) return false;
  for (int c = 0x21; c < 0x7F; ++c) {
    const Py_ssize_t at = PyUnicode_FindChar(characters, static_cast<Py_UCS4>(c), 0,
                                             PyUnicode_GET_LENGTH(characters.get()), 1);
    if (at == -2 || (at >= 0) != scheme_char(static_cast<char>(c))) return false;
  }
  return true;
}

// A list read item by item, compared with str items: exact strs only, so
// that the comparisons run no Python code.
bool list_of_str(Borrowed list) {
  if (!list || !PyList_CheckExact(list.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(list.get(), i))) return false;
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

// ---- what urlparse reads on its way ------------------------------------------

// The namedtuple constructor of a result class: `__new__` as collections
// makes it, the lambda `source` calling tuple.__new__.
bool namedtuple_new(Standing& standing, PyTypeObject* type, const char* fields) {
  Ref method = genuine::class_attribute(standing, type, "__new__");
  if (!method || Py_TYPE(method.get()) != &PyStaticMethod_Type) return false;
  Ref function = attr(method, s___func__);
  const std::string source =
      std::string("lambda _cls, ") + fields + ": _tuple_new(_cls, (" + fields + "))";
  Ref expected = lambda_code(source.c_str());
  if (!function || !expected || !PyFunction_Check(function.get()) ||
      !standing.pin_function(function) || PyFunction_GetClosure(function.get()) != nullptr ||
      PyFunction_GetDefaults(function.get()) != nullptr ||
      PyFunction_GetKwDefaults(function.get()) != nullptr ||
      PyObject_RichCompareBool(PyFunction_GetCode(function.get()), expected.get(), Py_EQ) != 1) {
    return false;
  }
  Ref tuple_new = genuine::global(standing, function, "_tuple_new");
  Ref own_new =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyTuple_Type), "__new__"));
  return tuple_new && own_new && tuple_new.get() == own_new.get();
}

// A result class of urllib.parse: a tuple made by its namedtuple constructor,
// initialised, iterated and finalised as a tuple is, nothing else run.
bool result_class(Standing& standing, Borrowed object, const char* fields) {
  if (!object || !PyType_Check(object.get())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object.get());
  auto* tuple = &PyTuple_Type;
  auto* base = &PyBaseObject_Type;
  // The constructor first: finding it watches every class along the way.
  return namedtuple_new(standing, type, fields) && PyType_IsSubtype(type, tuple) &&
         genuine::generic_instances(type) &&
         PyType_GetSlot(type, Py_tp_init) == PyType_GetSlot(base, Py_tp_init) &&
         PyType_GetSlot(type, Py_tp_iter) == PyType_GetSlot(tuple, Py_tp_iter) &&
         PyType_GetSlot(type, Py_tp_finalize) == nullptr;
}

// `result.netloc` reads item 1, through the field's descriptor.
bool netloc_is_item_1(Standing& standing, Borrowed result_class) {
  Ref field = genuine::class_attribute(
      standing, reinterpret_cast<PyTypeObject*>(result_class.get()), "netloc");
  if (!field || !genuine::c_type(reinterpret_cast<PyObject*>(Py_TYPE(field.get())), "_collections",
                                 "collections._tuplegetter")) {
    return false;
  }
  // (type, (index, doc))
  Ref reduced = call_method(field, s___reduce__);
  if (!reduced || !PyTuple_CheckExact(reduced.get()) || PyTuple_GET_SIZE(reduced.get()) != 2) {
    return false;
  }
  Borrowed arguments = PyTuple_GET_ITEM(reduced.get(), 1);
  if (!PyTuple_CheckExact(arguments.get()) || PyTuple_GET_SIZE(arguments.get()) != 2) return false;
  Borrowed index = PyTuple_GET_ITEM(arguments.get(), 0);
  return PyLong_CheckExact(index.get()) && PyLong_AsLong(index) == 1;
}

// The function an lru_cache wrapper calls, and the dict its answers are kept
// in, as the wrapper's own traversal reports them: the cache dict is visited
// just before the wrapped function.
struct CachedFunction {
  Ref function;
  Ref cache;
};

int collect_referent(PyObject* object, void* found) {
  static_cast<std::vector<PyObject*>*>(found)->push_back(object);
  return 0;
}

CachedFunction cached_function(Borrowed wrapper) {
  if (!wrapper || !genuine::c_type(reinterpret_cast<PyObject*>(Py_TYPE(wrapper.get())),
                                   "_functools", "functools._lru_cache_wrapper")) {
    return {};
  }
  auto traverse =
      reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(wrapper.get()), Py_tp_traverse));
  std::vector<PyObject*> referents;
  if (traverse == nullptr || traverse(wrapper, collect_referent, &referents) != 0) return {};
  for (size_t i = 1; i < referents.size(); ++i) {
    if (PyFunction_Check(referents[i])) {
      if (!PyDict_CheckExact(referents[i - 1])) return {};
      return {Ref::borrow(referents[i]), Ref::borrow(referents[i - 1])};
    }
  }
  return {};
}

struct UrlparseWay {
  Standing standing;
  Ref cache;  // urlsplit's answers, keyed as the lru_cache keys them
};

UrlparseWay& way = *new UrlparseWay;

bool examine(Standing& standing, Borrowed urlparse) {
  way.cache.reset();
  if (!genuine::function(standing, urlparse, urlparse_facts)) return false;

  // url, scheme, _coerce_result = _coerce_args(url, scheme)
  Ref coerce_args = genuine::global(standing, urlparse, "_coerce_args");
  if (!coerce_args || !genuine::function(standing, coerce_args, coerce_args_facts)) return false;
  Ref noop = genuine::global(standing, coerce_args, "_noop");
  if (!noop || !genuine::function(standing, noop, noop_facts)) return false;

  // splitresult = urlsplit(url, scheme, allow_fragments)
  Ref urlsplit_wrapper = genuine::global(standing, urlparse, "urlsplit");
  CachedFunction urlsplit = cached_function(urlsplit_wrapper);
  Borrowed split = urlsplit.function;
  if (!split || !genuine::function(standing, split, urlsplit_facts) ||
      genuine::global(standing, split, "_coerce_args").get() != coerce_args.get()) {
    return false;
  }
  Ref removed = genuine::global(standing, split, "_UNSAFE_URL_BYTES_TO_REMOVE");
  if (!removed || !standing.pin_list(removed) || !removal_is_a_no_op(removed) ||
      !stripping_is_a_no_op(genuine::global(standing, split, "_WHATWG_C0_CONTROL_OR_SPACE")) ||
      !same_scheme_characters(genuine::global(standing, split, "scheme_chars"))) {
    return false;
  }
  Ref splitnetloc = genuine::global(standing, split, "_splitnetloc");
  Ref checknetloc = genuine::global(standing, split, "_checknetloc");
  Ref split_result = genuine::global(standing, split, "SplitResult");
  if (!splitnetloc || !genuine::function(standing, splitnetloc, splitnetloc_facts) ||
      !checknetloc || !genuine::function(standing, checknetloc, checknetloc_facts) ||
      !result_class(standing, split_result, "scheme, netloc, path, query, fragment")) {
    return false;
  }

  // scheme, netloc, url, query, fragment = splitresult
  // if scheme in uses_params and ';' in url: url, params = _splitparams(url)
  Ref uses_params = genuine::global(standing, urlparse, "uses_params");
  Ref splitparams = genuine::global(standing, urlparse, "_splitparams");
  if (!uses_params || !standing.pin_list(uses_params) || !list_of_str(uses_params) ||
      !splitparams || !genuine::function(standing, splitparams, splitparams_facts)) {
    return false;
  }

  // ParseResult(scheme, netloc, url, params, query, fragment).netloc
  Ref parse_result = genuine::global(standing, urlparse, "ParseResult");
  if (!result_class(standing, parse_result, "scheme, netloc, path, params, query, fragment") ||
      !netloc_is_item_1(standing, parse_result)) {
    return false;
  }
  way.cache = std::move(urlsplit.cache);
  return true;
}

// Whether urlsplit's cache may answer for `url` (as urlparse calls it, with
// scheme '' and allow_fragments True): then its answer, whenever and however
// it was computed, is urlparse's. The wrapper keys its answers by the
// arguments, followed by their types when it was made with typed=True (as
// urllib.parse makes it); which it does is kept inside the wrapper, so both
// kinds of key are asked for. A key of the other kind cannot be among its
// keys: three arguments make keys of three items untyped and of six typed,
// and no call of urlsplit makes a key of the other length with these items.
bool cached(Borrowed url) {
  if (PyDict_GET_SIZE(way.cache.get()) == 0) return false;
  Ref typed = Ref::steal(PyTuple_Pack(6, url.get(), s_empty.get(), Py_True, &PyUnicode_Type,
                                      &PyUnicode_Type, &PyBool_Type));
  int found = typed ? PyDict_Contains(way.cache.get(), typed.get()) : -1;
  if (found == 0) {
    Ref untyped = Ref::steal(PyTuple_Pack(3, url.get(), s_empty.get(), Py_True));
    found = untyped ? PyDict_Contains(way.cache.get(), untyped.get()) : -1;
  }
  if (found < 0) PyErr_Clear();
  return found != 0;
}

}  // namespace

int host_contains_without_urlparse(Borrowed urlparse, Borrowed url, Borrowed domain) {
  if (!PyUnicode_CheckExact(url.get()) || !PyUnicode_IS_ASCII(url.get()) ||
      !PyUnicode_CheckExact(domain.get())) {
    return -1;
  }
  std::string_view netloc;
  if (!plain_netloc(ascii_view(url), netloc)) return -1;
  if (!way.standing.holds(urlparse, [urlparse](Standing& s) { return examine(s, urlparse); }) ||
      cached(url) || calls_observed() || local_events_on(way.standing.code())) {
    return -1;
  }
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
