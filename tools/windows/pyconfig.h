/* CPython's build configuration, as far as its public headers consult it, for
   extension modules built with mingw-w64 GCC for 64-bit Windows (x86-64)
   against the release (non-debug) python3XY.dll of the standard installer.

   Written for this project's Windows build check. It defines only what the
   public headers test (Python.h and what it includes, frameobject.h), so that
   declarations and structure layouts come out as in the interpreter's own
   build; tools/windows/layout_check.cpp holds the compiler to the sizes
   stated here. */
#ifndef RAVELO_WINDOWS_PYCONFIG_H
#define RAVELO_WINDOWS_PYCONFIG_H

#if !defined(__MINGW32__) || !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for mingw-w64 targeting 64-bit Windows on x86-64"
#endif

/* The platform: the headers add the Windows-only declarations
   (PyErr_SetExcFromWindowsErr..., the wide-character entry points), the
   Windows-only fields of PyConfig and PyPreConfig, and leave out <unistd.h>. */
#define MS_WINDOWS
#define MS_WIN64

/* Threads are Windows threads: the native key in Py_tss_t is a DWORD. */
#define NT_THREADS

/* The interpreter is a DLL: its API is imported (__declspec(dllimport)), and
   PyMODINIT_FUNC exports a module's PyInit_ function, and nothing else is. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* Sizes under LLP64: long stays 4 bytes; pointers and size_t are 8. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2
/* SIZEOF_PID_T stays undefined: Windows has no pid_t of its own, and the
   headers then pass process ids as int. */

/* Headers the C runtime provides. */
#define HAVE_STDDEF_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_WCHAR_H 1

/* Features of the release interpreter that the headers declare. */
#define WITH_DOC_STRINGS 1 /* without it, PyDoc_STR drops every docstring */
#define WITH_PYMALLOC 1

/* Left undefined on purpose: Py_DEBUG and Py_TRACE_REFS (a debug
   interpreter's object layout), Py_GIL_DISABLED (the free-threaded build),
   HAVE_PTHREAD_H (would pick the POSIX thread-key type), HAVE_SSIZE_T (so that
   Py_ssize_t is intptr_t, 8 bytes), HAVE_FORK and WORDS_BIGENDIAN. */

#endif /* RAVELO_WINDOWS_PYCONFIG_H */
