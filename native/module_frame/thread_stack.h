// Where the running thread's C stack ends, as the operating system reports
// it. The frame's one use of the platform's own interfaces.
#pragma once

#include <cstdint>

namespace frame {

// The lowest address the running thread's stack may grow down to (stacks
// grow downwards on every platform the modules are built for), or 0 when the
// system does not say. Asked of the system once per thread.
std::uintptr_t thread_stack_limit();

}  // namespace frame
