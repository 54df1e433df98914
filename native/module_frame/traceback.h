// Traceback entries for failures in module code.
#pragma once

#include "ref.h"

namespace frame {

// Adds an entry named `function_name` at `line` of the module's source file to
// the traceback of the exception being raised. `function_name` must outlive
// the process (it keys a cache of code objects).
void add_traceback(const char* function_name, int line);

}  // namespace frame
