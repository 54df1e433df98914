# Linux x86-64 against glibc 2.17: what a module needs of the C library is
# then at most glibc 2.17's, so that it loads on every manylinux2014 system.
# No cross build for CMake: the host interpreter describes the target (its
# headers, its extension suffix).
set(RAVELO_ZIG_TARGET x86_64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
