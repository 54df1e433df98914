// What a native fast path rests on: the standard library's objects along the
// way of the Python code it stands in for, examined once and then watched, so
// that the fast path is taken only while all of them are as the standard
// library made them.
//
// An examination looks at everything that Python code would read (functions
// with their code, defaults and globals, classes, module constants) and
// records how to notice a change afterwards:
// - the names it read in a namespace (module globals, builtins) are watched
//   with the interpreter's dict watcher: adding, replacing or removing one of
//   them, or clearing the namespace, ends the verdict; changes to other names
//   (the `_` that the interactive prompt sets in builtins after each result)
//   leave it alone;
// - dicts read whole (keyword defaults) and classes are watched as a whole,
//   with the dict and type watchers;
// - a function's code, defaults and keyword defaults are pinned: the same
//   objects must still be in place at each use (they can be replaced without
//   any event that a watcher sees);
// - lists, which can change in place unseen, are pinned item by item.
// The verdict stays valid while all of that holds; whatever the verdict, the
// next use after a change examines afresh. A change ends only the verdicts
// of the standings that read what changed.
#pragma once

#include <vector>

#include "ref.h"

namespace tapedeck {

class Standing {
 public:
  Standing();
  ~Standing();
  Standing(const Standing&) = delete;
  Standing& operator=(const Standing&) = delete;

  // Whether everything `examine(*this)` looks at is the standard library's
  // own for `subject`: answered from the last examination of `subject` while
  // nothing it recorded has changed, otherwise by examining again. Never
  // raises; an error during the examination, or a change to something it had
  // already read, counts as "no".
  template <typename Examine>
  bool holds(frame::Borrowed subject, Examine&& examine) {
    if (current(subject)) return genuine_;
    if (examining_) return false;  // asked again from code the examination ran
    begin(subject);
    return finish(examine(*this));
  }

  // The code objects of the functions the last examination pinned, with the
  // code nested in them: the Python code that the standard library's way runs.
  const std::vector<frame::Ref>& code() const { return code_; }

  // ---- used by an examination ---------------------------------------------

  // A change to `dict[key]` (`dict` an exact dict, `key` an exact str) ends
  // the verdict: the key added, replaced or removed, or the dict cleared or
  // refilled. False when it cannot be watched, or when the dict holds a key
  // other than an exact str (looking a name up there could run Python code).
  bool watch_key(frame::Borrowed dict, frame::Borrowed key);
  // Every key of `dict` is an exact str, so that looking a name up there
  // runs no Python code.
  bool names_only(frame::Borrowed dict);
  // Any change to `dict` ends the verdict. False when it cannot be watched.
  bool watch_dict(frame::Borrowed dict);
  // Any change to the attributes of `type`, or of a class it derives from,
  // ends the verdict. False when it cannot be watched.
  bool watch_type(PyTypeObject* type);
  // The code, defaults and keyword defaults of `function` must stay the very
  // objects they are now (the keyword defaults dict is watched as well).
  bool pin_function(frame::Borrowed function);
  // The list must keep exactly the items it has now.
  bool pin_list(frame::Borrowed list);

  // Told by the watchers: `object` (a dict or a type) changes, at `key` when
  // that is known (an exact str), as a whole otherwise.
  void notice(PyObject* object, PyObject* key);

 private:
  struct Watch {
    frame::Ref object;  // a dict or a type
    frame::Ref key;     // the name read, or nullptr for the whole of it
  };
  struct PinnedFunction {
    frame::Ref function, code, defaults, kwdefaults;
  };
  struct PinnedList {
    frame::Ref list, items;  // items: a tuple of what the list held
  };

  bool current(frame::Borrowed subject) const;
  void begin(frame::Borrowed subject);
  bool finish(bool genuine);
  bool collect_code(frame::Borrowed code);

  bool examined_ = false;
  bool examining_ = false;
  bool genuine_ = false;
  bool changed_ = false;  // something watched changed since the examination began
  frame::Ref subject_;
  std::vector<Watch> watches_;
  std::vector<frame::Ref> str_keyed_;  // dicts found holding exact str keys only
  std::vector<PinnedFunction> functions_;
  std::vector<PinnedList> lists_;
  std::vector<frame::Ref> code_;
};

}  // namespace tapedeck
