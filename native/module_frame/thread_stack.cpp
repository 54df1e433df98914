/*
 * Finds the lowest address of the running thread's stack through each platform's own thread
 * interface, and keeps the answer per thread.
 */
#include "thread_stack.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace frame {

namespace {

std::uintptr_t ask_system() {
#if defined(_WIN32)
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::uintptr_t>(low);
#elif defined(__APPLE__)
  pthread_t self = pthread_self();
  const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  const std::uintptr_t size = pthread_get_stacksize_np(self);
  // This interface reports the stack's top; subtracting its size gives the low end, or 0 if that
  // would wrap.
  return top > size ? top - size : 0;
#else
  pthread_attr_t attributes;
  // When the attributes cannot be read, 0 reports the limit as unknown.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  return known ? reinterpret_cast<std::uintptr_t>(low) : 0;
#endif
}

struct Limit {
  bool asked;
  std::uintptr_t low;
};

thread_local Limit limit{false, 0};

}  // namespace

std::uintptr_t thread_stack_limit() {
  // Marked as asked even when the answer is 0, so an unknown limit is not asked again.
  if (!limit.asked) limit = {true, ask_system()};
  return limit.low;
}

}  // namespace frame
