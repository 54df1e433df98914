/* CPython's build configuration, as far as its public headers consult it, for
   extension modules cross-built with zig for macOS, arm64 or x86-64, against
   the interpreter of the standard macOS installer (a shared, release build).

   Written for this project's macOS wheels (scripts/build-wheels). It defines
   only what the public headers test (Python.h and what it includes,
   frameobject.h); what differs between the two processors (the sizes of long,
   size_t and pointers, the alignment of max_align_t) pymacconfig.h, which
   Python.h includes after this file, decides from the compiler's own macros.
   tools/macos/layout_check.cpp holds the compiler to the sizes stated here. */
#ifndef RAVELO_MACOS_PYCONFIG_H
#define RAVELO_MACOS_PYCONFIG_H

#if !defined(__APPLE__) || !defined(__MACH__) || !defined(__LP64__) || \
    !(defined(__aarch64__) || defined(__x86_64__))
#error "this configuration is for 64-bit macOS on arm64 or x86-64"
#endif

/* The interpreter is shared (a framework); that changes nothing outside
   Windows, where it would mean dllimport. */
#define Py_ENABLE_SHARED 1

/* Threads are POSIX threads: the native key in Py_tss_t is a pthread_key_t. */
#define HAVE_PTHREAD_H 1

/* Py_ssize_t is the system's ssize_t. */
#define HAVE_SSIZE_T 1

/* Sizes under LP64. SIZEOF_LONG, SIZEOF_SIZE_T and SIZEOF_VOID_P are set
   again by pymacconfig.h, to the same values. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 8
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 4
#define SIZEOF_PID_T 4

/* Headers the system provides. */
#define HAVE_STDDEF_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_SYS_SELECT_H 1
#define HAVE_WCHAR_H 1

/* System calls the headers declare wrappers for. */
#define HAVE_CLOCK_GETTIME 1
#define HAVE_FORK 1

/* Features of the release interpreter that the headers declare. */
#define WITH_DOC_STRINGS 1 /* without it, PyDoc_STR drops every docstring */
#define WITH_PYMALLOC 1
#define WITH_MIMALLOC 1 /* 3.13's allocator names; 3.12's headers ignore it */

/* Left undefined on purpose: Py_DEBUG and Py_TRACE_REFS (a debug
   interpreter's object layout), Py_GIL_DISABLED (the free-threaded build),
   MS_WINDOWS and HAVE_DECLSPEC_DLL (Windows only), WORDS_BIGENDIAN, and the
   curses macros (py_curses.h is not for extensions of ours). */

#endif /* RAVELO_MACOS_PYCONFIG_H */
