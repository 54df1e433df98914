# What both macOS toolchains share. The caller names the Python headers to
# build against (Python_INCLUDE_DIR: the public headers with
# tools/macos/pyconfig.h as their configuration); the interpreter's symbols
# stay undefined and are found in the process at load time
# (-undefined dynamic_lookup, which FindPython adds to Python_add_library).
set(CMAKE_SYSTEM_NAME Darwin)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# No SDK and no Xcode here: zig carries the system headers and libSystem.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# zig's linker writes no MH_BUNDLE: the modules are linked as dylibs, which
# the interpreter's dlopen loads the same way.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/macos-rules.cmake)
