/*
 * Checks that write_text for instances of a given class is the standard library's. It finds
 * write_text along the class and checks it, on 3.13 also PathBase.write_text, then Path.open. Both
 * write_text and Path.open must reach the same C io.open through their io global. On success one
 * kept WriteTextWay receives write_text, io.open and the Standing's code list, and
 * genuine_write_text returns it; otherwise it returns nullptr.
 */
#include "stdlib_path.h"

#include "genuine.h"
#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;
using genuine::FunctionFacts;

namespace {

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: Path.write_text settles the encoding and hands on to PathBase's.
constexpr const char* local_file = "pathlib/_local.py";
const FunctionFacts write_text_facts{
    .file = local_file,
    .qualname = "Path.write_text",
    .defaults = "(None, None, None)",
};
const FunctionFacts base_write_text_facts{
    .file = "pathlib/_abc.py",
    .qualname = "PathBase.write_text",
    .defaults = "(None, None, None)",
    .builtins = {"isinstance", "str"},
};
#else
constexpr const char* local_file = "pathlib.py";
const FunctionFacts write_text_facts{
    .file = local_file,
    .qualname = "Path.write_text",
    .defaults = "(None, None, None)",
    .builtins = {"isinstance", "str"},
};
#endif

const FunctionFacts open_facts{
    .file = local_file,
    .qualname = "Path.open",
    .defaults = "('r', -1, None, None, None)",
};

// The `io` global of `function`: a module whose open and text_encoding are
// those of the C io module. Returns its open.
Ref io_open_of(Standing& standing, Borrowed function) {
  // Each lookup runs only if the one before it succeeded. Both open and text_encoding must be the
  // C io module's own functions, or nothing is returned.
  Ref io = genuine::global(standing, function, "io");
  Ref open = io ? genuine::module_attribute(standing, io, "open") : Ref();
  Ref text_encoding = open ? genuine::module_attribute(standing, io, "text_encoding") : Ref();
  if (!text_encoding || !genuine::c_function(open, "io", "open") ||
      !genuine::c_function(text_encoding, "io", "text_encoding")) {
    return {};
  }
  return open;
}

bool examine(Standing& standing, PyTypeObject* type, WriteTextWay& way) {
  // Finding it watches every class along the way, before anything is judged.
  Ref write_text = genuine::class_attribute(standing, type, "write_text");
  if (!write_text || !genuine::generic_instances(type) ||
      !genuine::function(standing, write_text, write_text_facts)) {
    return false;
  }
  Ref io_open = io_open_of(standing, write_text);
  if (!io_open) return false;
#if PY_VERSION_HEX >= 0x030D0000
  Ref base = genuine::global(standing, write_text, "PathBase");
  // PathBase must be a class whose metaclass is exactly type before its write_text is looked up.
  if (!base || !PyType_Check(base.get()) || Py_TYPE(base.get()) != &PyType_Type) return false;
  Ref base_write_text =
      genuine::class_attribute(standing, reinterpret_cast<PyTypeObject*>(base.get()), "write_text");
  if (!base_write_text || !genuine::function(standing, base_write_text, base_write_text_facts)) {
    return false;
  }
#endif
  // self.open(mode='w', encoding=..., errors=..., newline=...)
  Ref open = genuine::class_attribute(standing, type, "open");
  // Path.open's io.open must be the very object that write_text's io global gave, compared by
  // identity.
  if (!open || !genuine::function(standing, open, open_facts) ||
      io_open_of(standing, open).get() != io_open.get()) {
    return false;
  }
  // The way is filled only after every check has passed.
  way.write_text = std::move(write_text);
  way.io_open = std::move(io_open);
  way.code = &standing.code();
  return true;
}

struct Kept {
  Standing standing;
  WriteTextWay way;
};

// Allocated once and never deleted; the returned pointer points into it.
Kept& kept = *new Kept;

}  // namespace

const WriteTextWay* genuine_write_text(PyTypeObject* type) {
  auto object = reinterpret_cast<PyObject*>(type);
  const bool genuine = kept.standing.holds(object, [type](Standing& s) {
    // Emptied before each examination, so a refused class never leaves the previous class's way
    // behind.
    kept.way = {};
    return examine(s, type, kept.way);
  });
  return genuine ? &kept.way : nullptr;
}

}  // namespace tapedeck
