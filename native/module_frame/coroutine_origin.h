// Where a coroutine was created, and the warning for one never awaited.
#pragma once

#include "ref.h"

namespace frame {

// `cr_origin` of a coroutine being created now: None, or while
// sys.set_coroutine_origin_tracking_depth() asks for it, a tuple of
// (filename, line, function name) for the calling frames, innermost first.
Ref coroutine_origin();

// Warns that a coroutine was never awaited, as the interpreter warns of its
// own: through warnings._warn_unawaited_coroutine, which names the frames
// that created it when its `origin` holds them, or, when that cannot be had
// or fails, with the plain RuntimeWarning "coroutine '<qualname>' was never
// awaited", named as the coroutine is named by then (without the coroutine
// as the warning's source, which the C API cannot name). Failures are
// reported as unraisable; nothing is left set.
void warn_never_awaited(Borrowed coroutine, Borrowed origin);

}  // namespace frame
