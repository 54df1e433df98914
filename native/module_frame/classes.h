// Class statements of module code.
#pragma once

#include <span>

#include "function.h"
#include "ref.h"

namespace frame {

// Turns the function object of a member into what the namespace holds (for
// example a property); returns nullptr with an exception set on failure.
using MemberWrapper = Ref (*)(const FunctionSpec& spec, Ref function);

// `class <name>: "<doc>"; <members>`, made as type(name, (), namespace) with
// the namespace holding __module__, __qualname__, __doc__ and then the members
// in order. Binds the class in the module namespace.
bool define_class(const char* name, const char* doc, std::span<const FunctionSpec* const> members,
                  MemberWrapper wrap = nullptr);

}  // namespace frame
