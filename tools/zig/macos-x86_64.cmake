# macOS on Intel, from 10.13, as the interpreter's own macOS installers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RAVELO_ZIG_TARGET x86_64-macos.10.13)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
