// Where a coroutine was created, and the warning for one never awaited.
#pragma once

#include "ref.h"

namespace frame {

// `cr_origin` of a coroutine being created now: None, or while
// sys.set_coroutine_origin_tracking_depth() asks for it, a tuple of
// (filename, line, function name) for the calling frames, innermost first.
Ref coroutine_origin();

// Issues RuntimeWarning "coroutine '<qualname>' was never awaited", followed,
// when `origin` is a tuple, by the frames that created it in the format of
// the traceback module. False with an exception set when it fails (also
// when a warnings filter turns the warning into an error).
bool warn_never_awaited(Borrowed coroutine, Borrowed qualname, Borrowed origin);

}  // namespace frame
