#include "nesting.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "ref.h"
#include "sys_settings.h"
#include "thread_stack.h"

namespace frame {

namespace {

// The C stack the nested steps of one chain may take where the system does
// not tell where the thread's stack ends: enough for a chain as deep as the
// default recursion limit, small enough for a thread with a 512 KiB stack.
constexpr std::uintptr_t fallback_budget = 256 * 1024;

// Chains shallower than this are not held against the recursion limit: the
// limit is far above it and reading it costs a call.
constexpr int counted_from = 32;

struct Nesting {
  int depth;
  std::uintptr_t base;    // where the outermost step of the chain began
  std::uintptr_t budget;  // the C stack its nested steps may take
  int frames_below;       // Python frames below the chain; -1 until counted
  long limit;
};

thread_local Nesting nesting{0, 0, 0, -1, 0};

// Where the C stack stands now.
std::uintptr_t stack_position() {
#if defined(_MSC_VER) && !defined(__clang__)
  return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

std::uintptr_t distance(std::uintptr_t a, std::uintptr_t b) { return a > b ? a - b : b - a; }

// The Python frames running on this thread now.
int python_frames() {
  int count = 0;
  Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    ++count;
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
  }
  return count;
}

// Half of the stack left below `base`: the rest is for the code that the
// innermost step runs, which on a thread with a small stack may be the most.
std::uintptr_t chain_budget(std::uintptr_t base) {
  const std::uintptr_t end = thread_stack_limit();
  if (end == 0 || base <= end) return fallback_budget;
  return (base - end) / 2;
}

void refuse() { PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded"); }

// Whether a step at `depth` stays within the recursion limit; false with an
// exception set otherwise.
bool within_limit(int depth) {
  if (depth < counted_from) return true;
  if (nesting.frames_below < 0) {
    nesting.limit = sys_setting(SysSetting::RecursionLimit);
    if (nesting.limit < 0 && PyErr_Occurred()) return false;
    nesting.frames_below = python_frames();
  }
  if (nesting.frames_below + depth <= nesting.limit) return true;
  refuse();
  return false;
}

}  // namespace

NestedStep::NestedStep() : depth_before_(nesting.depth) {
  const std::uintptr_t here = stack_position();
  if (depth_before_ == 0) {
    nesting.base = here;
    nesting.budget = chain_budget(here);
    nesting.frames_below = -1;
  }
  nesting.depth = depth_before_ + 1;
  if (distance(here, nesting.base) > nesting.budget) {
    refuse();
    return;
  }
  if (!within_limit(nesting.depth)) return;
  if (Py_EnterRecursiveCall("")) return;
  counted_as_c_ = true;
  entered_ = true;
}

NestedStep::~NestedStep() {
  if (counted_as_c_) Py_LeaveRecursiveCall();
  nesting.depth = depth_before_;
}

}  // namespace frame
