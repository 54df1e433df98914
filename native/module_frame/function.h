// Function objects of module code and their calling contract.
//
// A method is described by a `FunctionSpec`: its names, docstring, first source
// line, parameters with their annotations, and the C++ function that runs its
// body. The frame turns each spec into a function object that binds to
// instances like a Python function, binds its arguments (vectorcall), checks
// the annotated builtin types and adds a traceback entry when the body fails.
#pragma once

#include <span>

#include "ref.h"

namespace frame {

// What an annotation asks of an argument.
enum class Check : unsigned char {
  None,       // informational annotation, or none: anything goes
  Str,        // exactly str
  Dict,       // exactly dict
  StrOrNone,  // None, or exactly str
  Int,        // exactly int; other numbers are converted with int()
};

enum class ResultCheck : unsigned char { None, DictOrNone };

enum class FunctionKind : unsigned char { Plain, Coroutine, Generator };

struct Param {
  const char* name;
  Check check = Check::None;
  const char* annotation = nullptr;  // source text, or none
};

class Call;

// The body: `args` are the bound arguments in parameter order, `self` first.
// Returns a new reference, or nullptr with an exception set.
using Body = PyObject* (*)(Call& call, PyObject* const* args);

inline constexpr int max_params = 8;

// Code nested in a function's body, such as a generator expression: described
// by a code object among the function's constants, and named in traceback
// entries as "<function's qualified name>.<locals>.<name>".
struct InnerCode {
  const char* name;  // "genexpr"
  int first_line;
  std::span<const char* const> locals;
  FunctionKind kind = FunctionKind::Generator;
};

struct FunctionSpec {
  const char* name;      // "save_token"
  const char* qualname;  // "CredentialStore.save_token"
  const char* doc;       // nullptr: no docstring
  int first_line;
  std::span<const Param> params;  // `self` first; keyword-only parameters last
  // The body's local variables, listed after the parameters in `__code__`.
  std::span<const char* const> locals = {};
  int kwonly = 0;      // how many of the parameters are keyword-only
  int defaults = 0;    // trailing positional parameters defaulting to None
  int await_line = 0;  // a coroutine function's: the line of the await in its body
  const char* return_annotation = nullptr;
  ResultCheck result = ResultCheck::None;
  FunctionKind kind = FunctionKind::Plain;
  Body body = nullptr;
  const InnerCode* inner = nullptr;
};

// The running call of a function: which statement is running, for the
// traceback entry should the body fail.
class Call {
 public:
  Call(Borrowed function, const FunctionSpec& spec, const char* traceback_name)
      : function_(function), spec_(spec), traceback_name_(traceback_name), line_(spec.first_line) {}

  // The function object being called.
  Borrowed function() const { return function_; }
  const FunctionSpec& spec() const { return spec_; }
  const char* traceback_name() const { return traceback_name_; }
  int line() const { return line_; }

  // Records the failing statement's line; `return call.fail(74);`
  PyObject* fail(int line) {
    line_ = line;
    return nullptr;
  }
  void at(int line) { line_ = line; }

  // The body bound a local variable: a frame that shows the body's locals
  // (the cr_frame of a coroutine) is brought up to date.
  void bound_local() const {
    if (locals_shown_ != nullptr) locals_shown_(locals_owner_);
  }
  void show_locals_through(void (*shown)(void* owner), void* owner) {
    locals_shown_ = shown;
    locals_owner_ = owner;
  }

 private:
  Borrowed function_;
  const FunctionSpec& spec_;
  const char* traceback_name_;
  int line_;
  void (*locals_shown_)(void*) = nullptr;
  void* locals_owner_ = nullptr;
};

// The innermost call of a module function running on this thread, or none.
const Call* current_call();

bool ready_function_type();
bool build_functions(std::span<const FunctionSpec* const> specs);

// The function object built for `spec` (after execution has built them).
Borrowed function_object(const FunctionSpec& spec);
// The code object that describes the function's native body (whatever its
// `__code__` is now: coroutines of the body keep it as their code).
Borrowed function_code(Borrowed function);
// Attributes of a function object, as they stand now.
Borrowed function_name(Borrowed function);
Borrowed function_qualname(Borrowed function);

// A failure inside the body of the function's inner code (its generator
// expression): adds that code's traceback entry at `line`, and, as a generator
// does, turns an escaping StopIteration into RuntimeError "generator raised
// StopIteration" caused by it. The function's own entry follows when it fails.
void fail_in_inner_code(const Call& call, int line);

// The result test of "dict | None": exactly dict or None, else TypeError
// "Expected dict, got <type>".
bool check_dict_or_none(Borrowed value);

}  // namespace frame
