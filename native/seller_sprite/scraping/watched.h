// What a native fast path rests on: the standard library's objects along the
// way of the Python code it stands in for, examined once and then watched, so
// that the fast path is taken only while all of them are as the standard
// library made them.
//
// An examination looks at everything that Python code would read (functions
// with their code, defaults and globals, classes, module constants) and
// records how to notice a change afterwards:
// - namespaces (module and class dicts, keyword defaults) are watched with the
//   interpreter's dict and type watchers; any event on any of them starts a
//   new epoch, and every standing examined in an earlier epoch looks again;
// - a function's code, defaults and keyword defaults are pinned: the same
//   objects must still be in place at each use (they can be replaced without
//   any event that a watcher sees);
// - lists, which can change in place unseen, are pinned item by item.
// The verdict stays valid while all of that holds; whatever the verdict, the
// next use after a change examines afresh.
#pragma once

#include <cstdint>
#include <vector>

#include "ref.h"

namespace tapedeck {

class Standing {
 public:
  // Whether everything `examine(*this)` looks at is the standard library's
  // own for `subject`: answered from the last examination of `subject` while
  // nothing it recorded has changed, otherwise by examining again. Never
  // raises; an error during the examination counts as "no".
  template <typename Examine>
  bool holds(frame::Borrowed subject, Examine&& examine) {
    if (current(subject)) return genuine_;
    if (examining_) return false;  // asked again from code the examination ran
    begin(subject);
    return finish(examine(*this));
  }

  // ---- used by an examination ---------------------------------------------

  // Any change to `dict` (or to the attributes of `type`, or of a class it
  // derives from) ends the verdict. False when it cannot be watched.
  bool watch_dict(frame::Borrowed dict);
  bool watch_type(PyTypeObject* type);
  // The code, defaults and keyword defaults of `function` must stay the very
  // objects they are now (the keyword defaults dict is watched as well).
  bool pin_function(frame::Borrowed function);
  // The list must keep exactly the items it has now.
  bool pin_list(frame::Borrowed list);

 private:
  struct PinnedFunction {
    frame::Ref function, code, defaults, kwdefaults;
  };
  struct PinnedList {
    frame::Ref list, items;  // items: a tuple of what the list held
  };

  bool current(frame::Borrowed subject) const;
  void begin(frame::Borrowed subject);
  bool finish(bool genuine);

  bool examined_ = false;
  bool examining_ = false;
  bool genuine_ = false;
  std::uint64_t epoch_ = 0;
  frame::Ref subject_;
  std::vector<PinnedFunction> functions_;
  std::vector<PinnedList> lists_;
};

}  // namespace tapedeck
