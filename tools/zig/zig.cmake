# What the zig cross builds share (scripts/build-wheels): zig's clang as the
# compiler, zig's llvm-ar as the archiver, and the target triple RAVELO_ZIG_TARGET
# that the including toolchain file sets. zig compiles against its own copy of
# the target's C library headers and links its own libc++ statically, so the
# modules need no C++ runtime on the machine that loads them.
#
# The zig executable is the one scripts/build-wheels installed: it is named
# by the environment variable RAVELO_ZIG, which the tools/zig/ wrappers read.
if(NOT DEFINED ENV{RAVELO_ZIG})
  message(FATAL_ERROR "RAVELO_ZIG must name the zig executable (scripts/build-wheels sets it)")
endif()

set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_CXX_FLAGS_INIT "-target ${RAVELO_ZIG_TARGET}")
