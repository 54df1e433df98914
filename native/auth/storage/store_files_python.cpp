#include "store_files_python.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace vaultkeep {

using frame::Borrowed;
using frame::Ref;

bool native_path(Borrowed path_like, os::Path& out) {
  try {
#ifdef _WIN32
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(path_like, &decoded)) return false;
    Ref text = Ref::steal(decoded);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text.get(), &size);
    if (wide == nullptr) return false;
    std::wstring native(wide, static_cast<std::size_t>(size));
    PyMem_Free(wide);
    // A NUL would cut the path short: another file than the one named.
    if (native.find(L'\0') != std::wstring::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null character in path");
      return false;
    }
    out = os::Path(std::move(native));
#else
    // PyUnicode_FSConverter refuses an embedded NUL itself.
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path_like, &encoded)) return false;
    Ref bytes = Ref::steal(encoded);
    out = os::Path(std::string(PyBytes_AS_STRING(encoded),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))));
#endif
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

namespace {

// The text of a native path, as os.fsdecode() gives it.
Ref path_text(const os::Path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  return Ref::steal(PyUnicode_FromWideChar(native.data(), static_cast<Py_ssize_t>(native.size())));
#else
  const std::string& native = path.native();
  return Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
#endif
}

}  // namespace

Ref os_error(const os::Failure& failure, Borrowed asked) {
  Ref filename = failure.file.empty() ? Ref::steal(PyOS_FSPath(asked)) : path_text(failure.file);
  if (!filename) return {};
#ifdef _WIN32
  if (failure.errno_code != 0) {
    // OSError(errno, reason, filename) picks the subclass for the errno (given
    // a winerror, it would take the errno from that); the Win32 code is kept
    // as winerror, as Windows' own failures carry it.
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_OSError, "isO", failure.errno_code,
                                                 failure.reason != nullptr ? failure.reason : "",
                                                 filename.get()));
    Ref code = error ? Ref::steal(PyLong_FromLong(failure.code)) : Ref();
    if (!code || PyObject_SetAttrString(error.get(), "winerror", code.get()) != 0) return {};
    return error;
  }
#endif
  if (failure.reason != nullptr) {
    // OSError(code, reason, filename) picks the subclass for the code.
#ifdef _WIN32
    return Ref::steal(PyObject_CallFunction(PyExc_OSError, "isOi", 0, failure.reason,
                                            filename.get(), failure.code));
#else
    return Ref::steal(
        PyObject_CallFunction(PyExc_OSError, "isO", failure.code, failure.reason, filename.get()));
#endif
  }
#ifdef _WIN32
  PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, failure.code, filename.get());
#else
  errno = failure.code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
#endif
  return Ref::steal(PyErr_GetRaisedException());
}

int io_read_flags() {
#ifdef _WIN32
  return _O_RDONLY | _O_BINARY | _O_NOINHERIT;
#else
  return O_RDONLY | O_CLOEXEC;
#endif
}

bool raise_failure(const os::Failure& failure, Borrowed asked) {
  Ref error = os_error(failure, asked);
  if (error) PyErr_SetRaisedException(error.release());
  return false;
}

}  // namespace vaultkeep
