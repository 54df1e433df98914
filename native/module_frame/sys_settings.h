// Settings of the interpreter that Python's own coroutines read directly.
#pragma once

namespace frame {

enum class SysSetting : unsigned char {
  RecursionLimit,                // sys.getrecursionlimit()
  CoroutineOriginTrackingDepth,  // sys.get_coroutine_origin_tracking_depth()
  Finalizing,                    // sys.is_finalizing(): 1 or 0
};

// The setting as the interpreter keeps it: asked of the sys module's own
// function through the module's method table, so that a function bound on
// the sys module in its place is not taken for it. -1 with an exception set
// on failure.
long sys_setting(SysSetting setting);

}  // namespace frame
