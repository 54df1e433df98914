// Coroutine objects for the asynchronous methods of module code.
//
// The body of an `async def` is written as a `CoroutineBody`: `start` runs it
// from its first statement, `resume` continues it after an `await`. Each step
// ends by returning, by failing, or by asking to await an object; the
// coroutine object then delegates to that object's iterator the way
// `yield from` does, and feeds its result (or exception) back to `resume`.
#pragma once

#include <memory>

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
  virtual int traverse(visitproc visit, void* arg) = 0;
  virtual void clear() = 0;
};

bool ready_coroutine_type();

// A new coroutine object for the running call of a coroutine function; it
// runs `body` when driven.
PyObject* new_coroutine(const Call& call, std::unique_ptr<CoroutineBody> body);

// The iterator that `await value` delegates to, as the interpreter finds it.
Ref awaitable_iterator(Borrowed value);

}  // namespace frame
