#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;

Ref WatchList::attribute(Borrowed owner, Borrowed name) {
  // A module's globals are watched in its namespace dict: a lookup there is
  // what the module's own functions do, and it is cheaper than getattr.
  const bool module = PyModule_CheckExact(owner.get());
  Borrowed where = module ? Borrowed(PyModule_GetDict(owner)) : owner;
  Ref original = Ref::steal(PyObject_GetAttr(owner, name));
  if (original && where) watched_.push_back({Ref::borrow(where), name, original, module});
  return where ? original : Ref();
}

bool WatchList::global_of(Borrowed function, Borrowed name, Borrowed expected) {
  if (!function || !PyFunction_Check(function.get())) return false;
  Borrowed globals = PyFunction_GetGlobals(function);
  if (!globals || PyDict_GetItemWithError(globals, name) != expected.get()) return false;
  watched_.push_back({Ref::borrow(globals), name, Ref::borrow(expected), true});
  return true;
}

bool WatchList::untouched() const {
  for (const Watched& w : watched_) {
    if (w.in_dict) {
      Borrowed now = PyDict_GetItemWithError(w.owner.get(), w.name);
      if (now.get() != w.original.get()) {
        PyErr_Clear();
        return false;
      }
    } else {
      Ref now = Ref::steal(PyObject_GetAttr(w.owner.get(), w.name));
      if (now.get() != w.original.get()) {
        PyErr_Clear();
        return false;
      }
    }
  }
  return true;
}

}  // namespace tapedeck
