// Tracing and profiling suspended on the running thread, for what the frame
// runs of its own (its stand-ins and their code) and no Python code of
// Python's own would run: neither sys.settrace/sys.setprofile functions nor
// sys.monitoring tools see it.
#pragma once

#include "ref.h"

namespace frame {

class TracingSuspended {
 public:
  TracingSuspended() : thread_(PyThreadState_Get()) { PyThreadState_EnterTracing(thread_); }
  ~TracingSuspended() { PyThreadState_LeaveTracing(thread_); }
  TracingSuspended(const TracingSuspended&) = delete;
  TracingSuspended& operator=(const TracingSuspended&) = delete;

 private:
  PyThreadState* thread_;
};

// ... and resumed, inside a TracingSuspended, for as long as this lives: for
// Python code of the caller's that the frame's own code runs.
class TracingResumed {
 public:
  TracingResumed() : thread_(PyThreadState_Get()) { PyThreadState_LeaveTracing(thread_); }
  ~TracingResumed() { PyThreadState_EnterTracing(thread_); }
  TracingResumed(const TracingResumed&) = delete;
  TracingResumed& operator=(const TracingResumed&) = delete;

 private:
  PyThreadState* thread_;
};

}  // namespace frame
