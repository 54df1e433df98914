# Cross build for 64-bit Windows with mingw-w64 GCC (Debian's
# g++-mingw-w64-x86-64), as scripts/check-windows-build uses it.
#
# The Python artifacts come from the caller: Python_EXECUTABLE (the host
# interpreter of the same version), Python_INCLUDE_DIR (its public headers
# with tools/windows/pyconfig.h as their configuration) and Python_LIBRARY
# (an import library for python3XY.dll).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(RAVELO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVELO_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${RAVELO_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${RAVELO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVELO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The modules carry the compiler's own runtime (libstdc++, libgcc and, with a
# POSIX-threads build of the compiler, winpthread) so that they need nothing
# beyond Windows' own DLLs and python3XY.dll.
#
# Everything taken from a DLL is reached through its __imp_ pointer, as
# __declspec(dllimport) declares it; without auto-import the linker refuses a
# reference that bypasses it (data a header declared without dllimport, or
# exported as code by mistake) instead of patching it at load time.
#
# The modules are stripped and carry no link time, so that two builds of the
# same sources are the same bytes (scripts/build-wheels packs them).
set(RAVELO_MINGW_LINK_FLAGS
    "-static-libgcc -static-libstdc++ -static -Wl,--disable-auto-import -s -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${RAVELO_MINGW_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${RAVELO_MINGW_LINK_FLAGS}")
# Test programs (tests/platform_layer) likewise, so that Wine runs them as they are.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${RAVELO_MINGW_LINK_FLAGS}")
