# Read after CMake's Darwin platform rules (tools/zig/macos.cmake): a module
# is linked with -shared in place of -bundle.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
