# macOS on Apple silicon, from 11.0 (the first release for arm64).
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(RAVELO_ZIG_TARGET aarch64-macos.11.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
