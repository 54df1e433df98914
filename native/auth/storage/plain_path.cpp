#include "plain_path.h"

#include <string_view>

namespace vaultkeep {

using frame::Borrowed;
using frame::Ref;

namespace {

// A method that reading a path goes through, as pathlib defines it.
struct Method {
  const char* name;
  Ref function;
  Ref code;
};

// What reading a path goes through: read_bytes() calls self.open("rb"),
// which calls io.open (the io module being a global of open's module).
struct StandardReading {
  Ref path_type;  // the concrete class pathlib.Path() makes here
  Method methods[2] = {{"read_bytes", {}, {}}, {"open", {}, {}}};
  Ref open_globals;
  Ref io;
  Ref io_open;
  bool known = false;
};

StandardReading& standard() {
  static StandardReading* const reading = new StandardReading;  // lives as long as the process
  return *reading;
}

// A function pathlib itself defined: its module is pathlib or one of its
// submodules, and its code comes from that module's own file.
bool defined_by_pathlib(Borrowed function) {
  if (!PyFunction_Check(function.get())) return false;
  Ref module_name = Ref::steal(PyObject_GetAttrString(function, "__module__"));
  const char* text = module_name && PyUnicode_Check(module_name.get())
                         ? PyUnicode_AsUTF8(module_name.get())
                         : nullptr;
  if (text == nullptr) return false;
  const std::string_view name = text;
  if (name != "pathlib" && !name.starts_with("pathlib.")) return false;
  Ref module = Ref::steal(PyImport_GetModule(module_name.get()));
  Ref file = module ? Ref::steal(PyObject_GetAttrString(module.get(), "__file__")) : Ref();
  Borrowed code = PyFunction_GetCode(function);
  Ref filename = file ? Ref::steal(PyObject_GetAttrString(code, "co_filename")) : Ref();
  return filename && PyObject_RichCompareBool(filename.get(), file.get(), Py_EQ) == 1;
}

bool note() {
  StandardReading& reading = standard();
  Ref pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
#ifdef _WIN32
  const char* concrete = "WindowsPath";
#else
  const char* concrete = "PosixPath";
#endif
  reading.path_type = pathlib ? Ref::steal(PyObject_GetAttrString(pathlib.get(), concrete)) : Ref();
  if (!reading.path_type || !PyType_Check(reading.path_type.get())) return false;
  for (Method& method : reading.methods) {
    method.function = Ref::steal(PyObject_GetAttrString(reading.path_type.get(), method.name));
    if (!method.function || !defined_by_pathlib(method.function)) return false;
    method.code = Ref::borrow(PyFunction_GetCode(method.function.get()));
  }
  reading.open_globals = Ref::borrow(PyFunction_GetGlobals(reading.methods[1].function.get()));
  reading.io = Ref::steal(PyImport_ImportModule("io"));
  Ref native_io = Ref::steal(PyImport_ImportModule("_io"));
  reading.io_open =
      reading.io ? Ref::steal(PyObject_GetAttrString(reading.io.get(), "open")) : Ref();
  Ref native_open = native_io ? Ref::steal(PyObject_GetAttrString(native_io.get(), "open")) : Ref();
  return reading.io_open && reading.io_open.get() == native_open.get();
}

// The attribute `name` of `owner` is still `expected` (no exception left set).
bool still(Borrowed owner, const char* name, Borrowed expected) {
  Ref now = Ref::steal(PyObject_GetAttrString(owner, name));
  if (!now) PyErr_Clear();
  return now.get() == expected.get();
}

}  // namespace

void note_standard_path_reading() {
  standard().known = note();
  PyErr_Clear();
}

bool reads_as_standard_path(Borrowed path) {
  const StandardReading& reading = standard();
  if (!reading.known ||
      reinterpret_cast<PyObject*>(Py_TYPE(path.get())) != reading.path_type.get()) {
    return false;
  }
  for (const Method& method : reading.methods) {
    Ref now = Ref::steal(PyObject_GetAttrString(reading.path_type.get(), method.name));
    if (!now) PyErr_Clear();
    if (now.get() != method.function.get() || PyFunction_GetCode(now.get()) != method.code.get()) {
      return false;
    }
  }
  Borrowed io = PyDict_GetItemString(reading.open_globals.get(), "io");
  return io.get() == reading.io.get() && still(reading.io, "open", reading.io_open);
}

}  // namespace vaultkeep
