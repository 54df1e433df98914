/*
 * Decides whether json.dumps, as the module sees it now, is the standard library's. It checks
 * dumps against its facts, then the JSONEncoder global that dumps reads, that class's own dict
 * entries and separators, its three methods, and the json.encoder globals those methods read. The
 * facts tables give the file, qualified name, defaults and builtins expected of each function,
 * split by version at 3.13. One Standing, made once, runs examine through holds and supplies the
 * code list that json_dumps_code hands out.
 */
#include "stdlib_json.h"

#include <cmath>
#include <cstring>

#include "genuine.h"
#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;
using genuine::FunctionFacts;

namespace {

const FunctionFacts dumps_facts{
    .file = "json/__init__.py",
    .qualname = "dumps",
    .kwdefaults =
        "{'skipkeys': False, 'ensure_ascii': True, 'check_circular': True,"
        " 'allow_nan': True, 'cls': None, 'indent': None, 'separators': None,"
        " 'default': None, 'sort_keys': False}",
};

const FunctionFacts init_facts{
    .file = "json/encoder.py",
    .qualname = "JSONEncoder.__init__",
    .kwdefaults =
        "{'skipkeys': False, 'ensure_ascii': True, 'check_circular': True,"
        " 'allow_nan': True, 'sort_keys': False, 'indent': None,"
        " 'separators': None, 'default': None}",
};

const FunctionFacts encode_facts{
    .file = "json/encoder.py",
    .qualname = "JSONEncoder.encode",
    .builtins = {"isinstance", "str", "list", "tuple"},
};

const FunctionFacts iterencode_facts{
    .file = "json/encoder.py",
    .qualname = "JSONEncoder.iterencode",
    .defaults = "(False,)",
#if PY_VERSION_HEX >= 0x030D0000
    .builtins = {"float", "isinstance", "str"},
#else
    .builtins = {"float"},
#endif
};

#if PY_VERSION_HEX < 0x030D0000
// With an indent, 3.12 encodes in Python, through the generators this makes.
const FunctionFacts make_iterencode_facts{
    .file = "json/encoder.py",
    .qualname = "_make_iterencode",
    .default_builtins = {"ValueError", "dict", "float", "id", "int", "isinstance", "list", "str",
                         "tuple", "int.__repr__"},
};
#endif

// True only for an exact str with exactly these ASCII characters; a null value, a str subclass or
// other text gives false.
bool exact_str(Borrowed value, const char* text) {
  return value && PyUnicode_CheckExact(value.get()) &&
         PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// The globals that encode and iterencode read, in json.encoder.
bool encoder_module_genuine(Standing& standing, Borrowed iterencode, Borrowed encode) {
  Ref escape = genuine::global(standing, encode, "encode_basestring");
  if (!escape || !genuine::c_function(escape, "_json", "encode_basestring")) return false;
  // The escaper that iterencode reads must be the very object that encode reads; two equal but
  // distinct functions fail this identity test.
  Ref same_escape = genuine::global(standing, iterencode, "encode_basestring");
  if (same_escape.get() != escape.get()) return false;

  // floatstr's defaults are made from it at every call.
  Ref infinity = genuine::global(standing, iterencode, "INFINITY");
  // INFINITY must be an exact float that is positive infinity: isinf refuses finite values and the
  // sign test refuses -inf.
  if (!infinity || !PyFloat_CheckExact(infinity.get()) ||
      !std::isinf(PyFloat_AS_DOUBLE(infinity.get())) || PyFloat_AS_DOUBLE(infinity.get()) < 0) {
    return false;
  }

  Ref c_encoder = genuine::global(standing, iterencode, "c_make_encoder");
  if (!c_encoder) return false;
#if PY_VERSION_HEX >= 0x030D0000
  // 3.13 encodes with the C encoder whatever the indent.
  return genuine::c_type(c_encoder, "_json", "_json.Encoder") &&
         genuine::c_type_unchanged(standing, reinterpret_cast<PyTypeObject*>(c_encoder.get()));
#else
  // 3.12 only asks whether there is one.
  Ref make_iterencode = genuine::global(standing, iterencode, "_make_iterencode");
  return make_iterencode && genuine::function(standing, make_iterencode, make_iterencode_facts);
#endif
}

// The encoder class: exactly the standard library's namespace, nothing added.
bool encoder_class_genuine(Standing& standing, Borrowed object) {
  if (!object || !PyType_Check(object.get())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object.get());
  PyObject* mro = type->tp_mro;
  // The class must be a plain instance of type whose mro is exactly (class, object), so it
  // inherits from nothing but object. watch_type runs first, and a false from it refuses the
  // class.
  if (!standing.watch_type(type) || Py_TYPE(type) != &PyType_Type || mro == nullptr ||
      !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 2 ||
      PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
    return false;
  }
  // PyType_GetDict returns a new reference, hence steal.
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict) return false;
  Ref init, encode, iterencode, default_method, key_separator, item_separator;
  struct Member {
    const char* name;
    Ref* value;
  };
  const Member members[] = {
      {"__init__", &init},
      {"encode", &encode},
      {"iterencode", &iterencode},
      {"default", &default_method},
      {"key_separator", &key_separator},
      {"item_separator", &item_separator},
  };
  // Entries that the class statement makes and that encoding never reads.
  const char* const inert[] = {"__module__",  "__doc__",         "__dict__",
                               "__weakref__", "__firstlineno__", "__static_attributes__"};
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Every key must be an exact str naming a member or an inert entry; any other entry refuses the
  // class. A member key stores a borrowed value into its Ref, and a member left unset fails the
  // final test.
  while (PyDict_Next(dict.get(), &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    bool known = false;
    for (const Member& member : members) {
      if (PyUnicode_CompareWithASCIIString(key, member.name) == 0) {
        *member.value = Ref::borrow(value);
        known = true;
      }
    }
    for (const char* name : inert) {
      known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
    }
    if (!known) return false;
  }
  // `default` is read (and handed on) but only called for what the native
  // encoder never takes; a plain function is read without running code.
  return init && encode && iterencode && default_method && PyFunction_Check(default_method.get()) &&
         exact_str(key_separator, ": ") && exact_str(item_separator, ", ") &&
         genuine::function(standing, init, init_facts) &&
         genuine::function(standing, encode, encode_facts) &&
         genuine::function(standing, iterencode, iterencode_facts) &&
         encoder_module_genuine(standing, iterencode, encode);
}

// dumps is checked first, and only then the JSONEncoder global it reads.
bool examine(Standing& standing, Borrowed dumps) {
  if (!genuine::function(standing, dumps, dumps_facts)) return false;
  Ref encoder = genuine::global(standing, dumps, "JSONEncoder");
  return encoder && encoder_class_genuine(standing, encoder);
}

// Allocated once and never deleted, so no destructor runs for it at exit.
Standing& standing = *new Standing;

}  // namespace

bool json_dumps_genuine(Borrowed dumps) {
  // The lambda captures dumps by value and runs the whole examination on the Standing it is given.
  return standing.holds(dumps, [dumps](Standing& s) { return examine(s, dumps); });
}

// The Standing's code list, as the header says, is meaningful only after json_dumps_genuine has
// answered yes.
const std::vector<Ref>& json_dumps_code() { return standing.code(); }

}  // namespace tapedeck
