#include "stdlib_source.h"

#include <map>
#include <string>

#include "frame.h"

namespace tapedeck {

using frame::attr;
using frame::Borrowed;
using frame::call_method;
using frame::invoke;
using frame::Ref;
using frame::Str;

namespace {

Str s_sysconfig{"sysconfig"};
Str s_get_path{"get_path"};
Str s_stdlib{"stdlib"};
Str s_read{"read"};
Str s_close{"close"};
Str s_co_consts{"co_consts"};
Str s_co_qualname{"co_qualname"};
Str s_lambda_file{"<lambda>"};

// Compiled files by their path relative to the standard library directory,
// each a dict from qualified name to code object. Kept for the life of the
// process; a file that could not be had maps to nothing.
std::map<std::string, Ref>& compiled = *new std::map<std::string, Ref>;

// The standard library directory as the interpreter's installation scheme
// names it (never where a module object says it came from).
Ref stdlib_directory() {
  static Ref& directory = *new Ref;
  if (!directory) {
    Ref sysconfig = Ref::steal(PyImport_Import(s_sysconfig));
    Ref get_path = sysconfig ? attr(sysconfig, s_get_path) : Ref();
    Ref found = get_path ? invoke(get_path, s_stdlib.get()) : Ref();
    if (!found || !PyUnicode_CheckExact(found.get())) return {};
    directory = std::move(found);
  }
  return directory;
}

// The file's bytes, opened as the import system opens source: through the
// open_code hook.
Ref read_source(Borrowed path) {
  Ref file = Ref::steal(PyFile_OpenCodeObject(path));
  if (!file) return {};
  Ref data = call_method(file, s_read);
  Ref closed = call_method(file, s_close);
  if (!data || !closed || !PyBytes_CheckExact(data.get())) return {};
  return data;
}

// Adds every code object nested in `code` to `by_name`, the first one of each
// qualified name.
bool collect(Borrowed code, Borrowed by_name) {
  Ref consts = attr(code, s_co_consts);
  if (!consts || !PyTuple_CheckExact(consts.get())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    Borrowed item = PyTuple_GET_ITEM(consts.get(), i);
    if (!PyCode_Check(item.get())) continue;
    Ref name = attr(item, s_co_qualname);
    if (!name || PyDict_SetDefault(by_name, name.get(), item) == nullptr) return false;
    if (!collect(item, by_name)) return false;
  }
  return true;
}

Ref compile_file(const char* file) {
  Ref directory = stdlib_directory();
  Ref path = directory ? Ref::steal(PyUnicode_FromFormat("%U/%s", directory.get(), file)) : Ref();
  Ref source = path ? read_source(path) : Ref();
  if (!source) return {};
  Ref module = Ref::steal(Py_CompileStringObject(PyBytes_AS_STRING(source.get()), path.get(),
                                                 Py_file_input, nullptr, -1));
  Ref by_name = module ? Ref::steal(PyDict_New()) : Ref();
  if (!by_name || !collect(module, by_name)) return {};
  return by_name;
}

}  // namespace

Borrowed stdlib_code(const char* file, const char* qualname) {
  auto found = compiled.find(file);
  if (found == compiled.end()) {
    Ref by_name = compile_file(file);
    // Whatever went wrong stays wrong: the file is not read again.
    found = compiled.emplace(file, std::move(by_name)).first;
  }
  if (!found->second) return nullptr;
  Ref name = Ref::steal(PyUnicode_FromString(qualname));
  return name ? PyDict_GetItemWithError(found->second.get(), name.get()) : nullptr;
}

Ref lambda_code(Borrowed source) {
  const char* text = PyUnicode_AsUTF8(source);
  if (text == nullptr) return {};
  Ref expression =
      Ref::steal(Py_CompileStringObject(text, s_lambda_file, Py_eval_input, nullptr, -1));
  if (!expression) return {};
  Ref consts = attr(expression, s_co_consts);
  if (!consts || !PyTuple_CheckExact(consts.get())) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    Borrowed item = PyTuple_GET_ITEM(consts.get(), i);
    if (PyCode_Check(item.get())) return Ref::borrow(item);
  }
  return {};
}

}  // namespace tapedeck
