#include "stdlib_source.h"

#include <map>
#include <string>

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

Str s__io{"_io"};
Str s_open{"open"};
Str s_rb{"rb"};
Str s_read{"read"};
Str s_close{"close"};
Str s_co_consts{"co_consts"};
Str s_co_qualname{"co_qualname"};
Str s_lambda_file{"<lambda>"};

#ifdef _WIN32
constexpr wchar_t search_path_delimiter = L';';
#else
constexpr wchar_t search_path_delimiter = L':';
#endif

// The file the interpreter itself looks for to find its standard library.
constexpr char landmark[] = "os.py";

// Compiled files by their path relative to the standard library directory,
// each a dict from qualified name to code object. Kept for the life of the
// process; a file that could not be had maps to nothing.
std::map<std::string, Ref>& compiled = *new std::map<std::string, Ref>;

// The module search path as the interpreter computed it at startup. sys.path
// starts as a copy of it, but changing sys.path (or sysconfig, or anything
// else Python code can reach) leaves this alone, which is why it is asked
// here although 3.13 deprecates the call in favour of sys.path.
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
const wchar_t* startup_search_path() { return Py_GetPath(); }
#if defined(_MSC_VER)
#pragma warning(pop)
#else
#pragma GCC diagnostic pop
#endif

// The C io module's own open, as the module object imported at startup holds
// it (found without running an import, and refused if it is anything else).
Ref c_io_open() {
  Ref io = Ref::steal(PyImport_GetModule(s__io));
  Borrowed dict = io && PyModule_Check(io.get()) ? PyModule_GetDict(io.get()) : nullptr;
  Ref open = dict ? Ref::borrow(PyDict_GetItemWithError(dict, s_open)) : Ref();
  if (!open || !genuine::c_function(open, "io", "open")) return {};
  return open;
}

// The file's bytes, or nullptr (an exception possibly set) when it cannot be
// opened and read.
Ref read_file(Borrowed open, Borrowed path) {
  Ref file = invoke(open, path.get(), s_rb.get());
  if (!file) return {};
  Ref data = call_method(file, s_read);
  // Closed all the same, the read's exception put aside meanwhile: no call
  // may be made with one set.
  Ref error = data ? Ref() : frame::take_exception();
  Ref closed = call_method(file, s_close);
  if (error && closed) frame::raise(std::move(error));
  if (!data || !closed || !PyBytes_CheckExact(data.get())) return {};
  return data;
}

// Whether `path` names a file that can be opened for reading.
bool opens(Borrowed open, Borrowed path) {
  Ref file = invoke(open, path.get(), s_rb.get());
  Ref closed = file ? call_method(file, s_close) : Ref();
  PyErr_Clear();
  return static_cast<bool>(closed);
}

// The standard library directory: of the entries of the startup search
// path, the last one holding the landmark (entries given by PYTHONPATH come
// first, lib-dynload and the like after it). Found once.
Ref stdlib_directory() {
  static Ref& directory = *new Ref;
  if (directory) return directory;
  const wchar_t* search_path = startup_search_path();
  Ref open = search_path != nullptr ? c_io_open() : Ref();
  if (!open) return {};
  for (const wchar_t* entry = search_path;;) {
    const wchar_t* end = entry;
    while (*end != L'\0' && *end != search_path_delimiter) ++end;
    if (end != entry) {
      Ref candidate = Ref::steal(PyUnicode_FromWideChar(entry, end - entry));
      Ref file =
          candidate ? Ref::steal(PyUnicode_FromFormat("%U/%s", candidate.get(), landmark)) : Ref();
      if (!file) return {};
      if (opens(open, file)) directory = std::move(candidate);
    }
    if (*end == L'\0') break;
    entry = end + 1;
  }
  return directory;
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
  Ref open = path ? c_io_open() : Ref();
  Ref source = open ? read_file(open, path) : Ref();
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

Ref lambda_code(const char* source) {
  // Compiled once per text: examinations ask for the same few again and again.
  static std::map<std::string, Ref>& lambdas = *new std::map<std::string, Ref>;
  auto found = lambdas.find(source);
  if (found != lambdas.end()) return found->second;
  Ref expression =
      Ref::steal(Py_CompileStringObject(source, s_lambda_file, Py_eval_input, nullptr, -1));
  if (!expression) return {};
  Ref consts = attr(expression, s_co_consts);
  if (!consts || !PyTuple_CheckExact(consts.get())) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    Borrowed item = PyTuple_GET_ITEM(consts.get(), i);
    if (PyCode_Check(item.get())) {
      Ref code = Ref::borrow(item);
      lambdas.emplace(source, code);
      return code;
    }
  }
  return {};
}

}  // namespace tapedeck
