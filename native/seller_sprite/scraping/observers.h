// Whether anything that watches Python code run would see the calls of the
// standard library's way that a fast path stands in for: a trace or profile
// function on the running thread (what sys.settrace and sys.setprofile set,
// and debuggers, coverage tools and profilers through them), or events of a
// sys.monitoring tool, enabled everywhere or on one of the code objects that
// way runs. While anything would, the fast paths step aside and the standard
// library's way is taken, so that the hook sees its calls (and can act on
// them: raise, stop, count) as it would without the native code.
//
// Asked through the sys module's own functions (found in the method tables
// of sys and sys.monitoring, not as the modules' attributes hold them now),
// called directly. When they cannot be found so, everything counts as
// watched.
#pragma once

#include <vector>

#include "ref.h"

namespace tapedeck {

// A trace or profile function on this thread, or events of any tool enabled
// everywhere. Never raises.
bool calls_observed();

// Events of any tool enabled on any of `code`. Never raises.
bool local_events_on(const std::vector<frame::Ref>& code);

// Asks every tool, not only those seen in use, for events everywhere or on
// `code`: done whenever a fast path's way has been examined afresh.
void note_tools_with_events(const std::vector<frame::Ref>& code);

}  // namespace tapedeck
