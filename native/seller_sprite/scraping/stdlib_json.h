// Whether `json.dumps(value, ensure_ascii=False, indent=2)` is the standard
// library's, down to everything it reads on its way, so that the native
// encoder may write its text instead.
#pragma once

#include "ref.h"

namespace tapedeck {

// `dumps` (json.dumps as the module sees it now) is the standard library's
// function, and its encoder class, the encoder's methods, defaults and
// separators, the string escaper, the float constants and the builtins they
// use are all as the standard library made them. Never raises.
bool json_dumps_genuine(frame::Borrowed dumps);

}  // namespace tapedeck
