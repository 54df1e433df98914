// Compiled (not linked) by scripts/check-windows-build against the staged
// headers: holds the compiler's 64-bit Windows types to the sizes that
// tools/windows/pyconfig.h states, and the object layouts that follow from
// them to what the interpreter's own build has.
#include <Python.h>

#include <cstddef>

// LLP64.
static_assert(sizeof(int) == SIZEOF_INT && SIZEOF_INT == 4);
static_assert(sizeof(long) == SIZEOF_LONG && SIZEOF_LONG == 4);
static_assert(sizeof(long long) == SIZEOF_LONG_LONG && SIZEOF_LONG_LONG == 8);
static_assert(sizeof(void*) == SIZEOF_VOID_P && SIZEOF_VOID_P == 8);
static_assert(sizeof(std::size_t) == SIZEOF_SIZE_T && SIZEOF_SIZE_T == 8);
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T && SIZEOF_WCHAR_T == 2);

// What the headers derive from them.
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(Py_hash_t) == 8);
static_assert(Py_UNICODE_SIZE == 2);
static_assert(LONG_BIT == 32);

// Object headers: a reference count and a type pointer, then the size.
static_assert(offsetof(PyObject, ob_type) == 8 && sizeof(PyObject) == 16);
static_assert(offsetof(PyVarObject, ob_size) == 16 && sizeof(PyVarObject) == 24);

// A TSS key is an int flag and a DWORD (NT_THREADS, not pthread_key_t).
static_assert(sizeof(Py_tss_t) == 8);

// The type flags are an unsigned long: 4 bytes here, unlike on 64-bit POSIX.
static_assert(sizeof(PyTypeObject{}.tp_flags) == 4);

// Windows-only parts of the API are declared (MS_WINDOWS).
static_assert(sizeof(&PyErr_SetExcFromWindowsErrWithFilenameObject) == 8);
static_assert(offsetof(PyConfig, legacy_windows_stdio) > 0);
