// Standard-library objects that a native fast path stands in for, watched so
// that the fast path steps aside as soon as anything along their way has been
// replaced (a test's stand-in, a patch, a wrapper).
#pragma once

#include <vector>

#include "ref.h"

namespace tapedeck {

class WatchList {
 public:
  // Watches `owner.name` (an attribute; for a module, one of its globals) as
  // it is now, and returns it; nullptr with an exception set when missing.
  frame::Ref attribute(frame::Borrowed owner, frame::Borrowed name);
  // Watches the global `name` of the Python function `function`, which must be
  // `expected` now; false (no exception set) otherwise.
  bool global_of(frame::Borrowed function, frame::Borrowed name, frame::Borrowed expected);

  // Every watched name still holds the object it held when watched.
  bool untouched() const;
  void clear() { watched_.clear(); }

 private:
  struct Watched {
    frame::Ref owner;  // an object, or a namespace dict
    frame::Borrowed name;
    frame::Ref original;
    bool in_dict;
  };
  std::vector<Watched> watched_;
};

}  // namespace tapedeck
