// Coroutine objects for the asynchronous methods of module code.
//
// The body of an `async def` is written as a `CoroutineBody`: `start` runs it
// from its first statement, `resume` continues it after an `await`. Each step
// ends by returning, by failing, or by asking to await an object; the
// coroutine object then delegates to that object's iterator the way
// `yield from` does, and feeds its result (or exception) back to `resume`.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "function.h"
#include "ref.h"

namespace frame {

class Step {
 public:
  enum class Kind : unsigned char { Return, Await, Error };

  static Step returning(Ref value) { return Step(Kind::Return, std::move(value)); }
  static Step awaiting(Ref awaitable) { return Step(Kind::Await, std::move(awaitable)); }
  // The exception is set; the `Call` holds the failing line.
  static Step error() { return Step(Kind::Error, Ref()); }

  Kind kind() const { return kind_; }
  Ref& value() { return value_; }

 private:
  Step(Kind kind, Ref value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  Ref value_;
};

class CoroutineBody {
 public:
  virtual ~CoroutineBody() = default;
  virtual Step start(Call& call) = 0;
  // `result` is what the await produced, or nullptr with its exception set.
  virtual Step resume(Call& call, PyObject* result) = 0;
  // Sets the body's local variables that are bound now, by name, into
  // `locals`: the mapping of the frame that cr_frame shows (see show_local).
  // False with an exception set on failure.
  virtual bool show_locals(Borrowed locals) = 0;
  virtual int traverse(visitproc visit, void* arg) = 0;
  virtual void clear() = 0;
};

// locals[name] = value, unless `value` is none (not bound). False with an
// exception set on failure.
inline bool show_local(Borrowed locals, Borrowed name, Borrowed value) {
  return !value || PyObject_SetItem(locals, name, value) == 0;
}

bool ready_coroutine_type();

// Room for a body inside the coroutine object: `storage` receives where to
// build it, which `adopt_body` then completes. nullptr with an exception set
// when the coroutine cannot be made.
PyObject* allocate_coroutine(const Call& call, size_t body_size, void*& storage);
PyObject* adopt_body(PyObject* coroutine, CoroutineBody* body);
inline constexpr size_t coroutine_body_alignment = alignof(std::max_align_t);

// A new coroutine object for the running call of a coroutine function, with
// its body, a `Body` made from `args`, built inside it: one allocation per
// coroutine. It runs the body when driven.
template <typename Body, typename... Args>
PyObject* new_coroutine(const Call& call, Args&&... args) {
  static_assert(std::is_base_of_v<CoroutineBody, Body>);
  static_assert(alignof(Body) <= coroutine_body_alignment);
  void* storage = nullptr;
  PyObject* coroutine = allocate_coroutine(call, sizeof(Body), storage);
  if (coroutine == nullptr) return nullptr;
  return adopt_body(coroutine, ::new (storage) Body(std::forward<Args>(args)...));
}

// The iterator that `await value` delegates to, as the interpreter finds it.
Ref awaitable_iterator(Borrowed value);

}  // namespace frame
