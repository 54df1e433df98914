// Whether `json.dumps(value, ensure_ascii=False, indent=2)` is the standard
// library's, down to everything it reads on its way, so that the native
// encoder may write its text instead.
#pragma once

#include <vector>

#include "ref.h"

namespace tapedeck {

// `dumps` (json.dumps as the module sees it now) is the standard library's
// function, and its encoder class, the encoder's methods, defaults and
// separators, the string escaper, the float constants and the builtins they
// use are all as the standard library made them. Never raises.
bool json_dumps_genuine(frame::Borrowed dumps);

// The Python code that json.dumps runs on its way, as the last examination
// found it (valid after json_dumps_genuine answered yes).
const std::vector<frame::Ref>& json_dumps_code();

}  // namespace tapedeck
