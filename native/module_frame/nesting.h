// How deeply the steps of module coroutines nest on a thread.
//
// A step of one of these coroutines runs as C++ on the thread's C stack, and
// a coroutine awaiting another runs the other's step inside its own. The
// frames of `async def` coroutines nest without taking C stack; a chain of
// ours takes some for every link. So that a deep chain ends in
// RecursionError where an `async def` chain does, and never in a stack
// overflow, a step counts as a Python frame against the recursion limit
// (together with the Python frames below the chain) and as a level of C
// recursion, and the steps of a chain may take no more than half of the C
// stack that the thread had left where the chain began: the other half stays
// for the code that the innermost step runs, whatever the thread's stack size.
// A chain is counted per thread: one parked in another greenlet of the same
// thread still counts, so that a chain started meanwhile ends sooner than it
// would have to (never later).
#pragma once

#include <cstdint>

namespace frame {

class NestedStep {
 public:
  NestedStep();
  ~NestedStep();
  NestedStep(const NestedStep&) = delete;
  NestedStep& operator=(const NestedStep&) = delete;

  // False, with RecursionError set, when the step would nest too deeply; it
  // must not run then.
  bool entered() const { return entered_; }

 private:
  int depth_before_;
  bool entered_ = false;
  bool counted_as_c_ = false;
};

}  // namespace frame
