// ravelo.auth.storage._store_files: what crypto.py needs of the store's
// platform layer to create the key on Windows, where mode bits keep nobody
// out. A private module of its own, so that the credential store's module
// keeps exactly its public names; built on every platform from the same
// sources, so that it is tested where Python runs.
#include <new>
#include <span>

#include "ref.h"
#include "store_files.h"
#include "store_files_python.h"

namespace vaultkeep {
namespace {

using frame::Borrowed;

// The same owner-only mode as the credential file's, for POSIX.
constexpr unsigned owner_read_write = 0600;

bool expect_arguments(const char* function, Py_ssize_t given, Py_ssize_t wanted) {
  if (given == wanted) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd given)", function, wanted,
               wanted == 1 ? "" : "s", given);
  return false;
}

PyObject* create_private(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_arguments("create_private", nargs, 2)) return nullptr;
  const Borrowed path = args[0];
  os::Path native;
  if (!native_path(path, native)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(args[1], &view, PyBUF_SIMPLE) != 0) return nullptr;
  const std::span<const std::byte> data(static_cast<const std::byte*>(view.buf),
                                        static_cast<std::size_t>(view.len));
  os::Failure failure;
  const bool ran = without_interpreter_lock(
      [&] { failure = os::create_privately(native, data, owner_read_write); });
  PyBuffer_Release(&view);
  if (!ran || (failure && !raise_failure(failure, path))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sync_directory_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_arguments("sync_directory_of", nargs, 1)) return nullptr;
  const Borrowed path = args[0];
  os::Path native;
  if (!native_path(path, native)) return nullptr;
  os::Failure failure;
  if (!without_interpreter_lock([&] { failure = os::sync_directory_of(native); }) ||
      (failure && !raise_failure(failure, path))) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"create_private", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(create_private)),
     METH_FASTCALL,
     "create_private(path, data, /)\n--\n\n"
     "Create the file at path, which must not exist yet, holding the bytes of data and\n"
     "flushed to the disk, readable and writable by the current user alone: mode 0o600 on\n"
     "POSIX, an access list of its own for that user and the system account on Windows.\n"
     "Nothing is left at path when it fails."},
    {"sync_directory_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sync_directory_of)),
     METH_FASTCALL,
     "sync_directory_of(path, /)\n--\n\n"
     "Flush the directory that holds path, so that a name just given or taken there\n"
     "survives a crash (on Windows a request that some file systems refuse)."},
    {nullptr, nullptr, 0, nullptr},
};

// Initialised in phases, as the other modules are; nothing to execute.
PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_store_files",
    "The credential store's file operations that crypto.py uses (private).",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vaultkeep

PyMODINIT_FUNC PyInit__store_files() { return PyModuleDef_Init(&vaultkeep::module); }
