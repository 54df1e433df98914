// Compiled (not linked) by scripts/build-wheels against the staged macOS
// headers, once per processor: holds the compiler's types to the sizes that
// tools/macos/pyconfig.h states, and the object layouts that follow from them
// to what the interpreter's own build has.
#include <Python.h>

#include <cstddef>
#include <pthread.h>

// LP64.
static_assert(sizeof(int) == SIZEOF_INT && SIZEOF_INT == 4);
static_assert(sizeof(long) == SIZEOF_LONG && SIZEOF_LONG == 8);
static_assert(sizeof(long long) == SIZEOF_LONG_LONG && SIZEOF_LONG_LONG == 8);
static_assert(sizeof(void*) == SIZEOF_VOID_P && SIZEOF_VOID_P == 8);
static_assert(sizeof(std::size_t) == SIZEOF_SIZE_T && SIZEOF_SIZE_T == 8);
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T && SIZEOF_WCHAR_T == 4);
static_assert(sizeof(pid_t) == SIZEOF_PID_T);
static_assert(alignof(std::max_align_t) == ALIGNOF_MAX_ALIGN_T);

// What the headers derive from them.
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(Py_hash_t) == 8);
static_assert(Py_UNICODE_SIZE == 4);
static_assert(LONG_BIT == 64);

// Object headers: a reference count and a type pointer, then the size.
static_assert(offsetof(PyObject, ob_type) == 8 && sizeof(PyObject) == 16);
static_assert(offsetof(PyVarObject, ob_size) == 16 && sizeof(PyVarObject) == 24);

// A TSS key is an int flag and a pthread_key_t (an unsigned long here).
static_assert(sizeof(pthread_key_t) == 8 && sizeof(Py_tss_t) == 16);

// The type flags are an unsigned long: 8 bytes, unlike on Windows.
static_assert(sizeof(PyTypeObject{}.tp_flags) == 8);

// POSIX-only parts of the API are declared (HAVE_FORK), Windows' are not.
static_assert(sizeof(&PyOS_AfterFork_Child) == 8);
#ifdef MS_WINDOWS
#error "MS_WINDOWS must stay undefined for macOS"
#endif
