// Code run as the body of an `except` clause.
#pragma once

#include <utility>

#include "ref.h"

namespace frame {

Ref run_while_handling(Borrowed exception, Ref (*run)(void* body), void* body);

// Runs `body` (which returns a Ref) as the body of an `except` clause that
// handles `exception`: meanwhile sys.exception() and sys.exc_info() return
// it, also to the Python code that `body` calls, and an exception raised
// there gets it as its context. Afterwards every caller handles what it
// handled before.
template <typename Body>
Ref while_handling(Borrowed exception, Body&& body) {
  return run_while_handling(
      exception, [](void* b) -> Ref { return (*static_cast<std::remove_reference_t<Body>*>(b))(); },
      &body);
}

}  // namespace frame
