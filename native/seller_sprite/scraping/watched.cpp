#include "watched.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;

namespace {

// The interpreter's watchers, registered on first use; each event on anything
// watched starts a new epoch.
struct Watchers {
  PyInterpreterState* interpreter = nullptr;
  int dict_watcher = -1;
  int type_watcher = -1;
  std::uint64_t epoch = 1;
};

Watchers watchers;

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++watchers.epoch;
  return 0;
}

int on_type_event(PyTypeObject*) {
  ++watchers.epoch;
  return 0;
}

// True when the watchers of this interpreter are in place.
bool watchers_ready() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (watchers.interpreter != nullptr) return watchers.interpreter == interpreter;
  const int dict_watcher = PyDict_AddWatcher(on_dict_event);
  if (dict_watcher < 0) return false;
  const int type_watcher = PyType_AddWatcher(on_type_event);
  if (type_watcher < 0) {
    PyDict_ClearWatcher(dict_watcher);
    return false;
  }
  watchers = {interpreter, dict_watcher, type_watcher, watchers.epoch};
  return true;
}

}  // namespace

bool Standing::current(Borrowed subject) const {
  if (!examined_ || examining_ || subject.get() != subject_.get() || epoch_ != watchers.epoch) {
    return false;
  }
  for (const PinnedFunction& pin : functions_) {
    PyObject* function = pin.function.get();
    if (PyFunction_GetCode(function) != pin.code.get() ||
        PyFunction_GetDefaults(function) != pin.defaults.get() ||
        PyFunction_GetKwDefaults(function) != pin.kwdefaults.get()) {
      return false;
    }
  }
  for (const PinnedList& pin : lists_) {
    PyObject* list = pin.list.get();
    PyObject* items = pin.items.get();
    const Py_ssize_t size = PyTuple_GET_SIZE(items);
    if (PyList_GET_SIZE(list) != size) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(items, i)) return false;
    }
  }
  return true;
}

void Standing::begin(Borrowed subject) {
  examining_ = true;
  examined_ = false;
  subject_ = Ref::borrow(subject);
  functions_.clear();
  lists_.clear();
  // Read first: a change made while examining (the examination may run
  // Python code) makes the next use examine again.
  epoch_ = watchers.epoch;
}

bool Standing::finish(bool genuine) {
  if (PyErr_Occurred()) {
    PyErr_Clear();
    genuine = false;
  }
  genuine_ = genuine && watchers.interpreter == PyInterpreterState_Get();
  examining_ = false;
  examined_ = true;
  return genuine_;
}

bool Standing::watch_dict(Borrowed dict) {
  if (!PyDict_Check(dict.get()) || !watchers_ready()) return false;
  return PyDict_Watch(watchers.dict_watcher, dict) == 0;
}

bool Standing::watch_type(PyTypeObject* type) {
  // Types that cannot change need no watching.
  if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return true;
  if (!watchers_ready() ||
      PyType_Watch(watchers.type_watcher, reinterpret_cast<PyObject*>(type)) != 0) {
    return false;
  }
  // A change is reported only for a type holding a valid version tag; one
  // that can get no tag any more (changed too often) cannot be watched.
  return PyUnstable_Type_AssignVersionTag(type) == 1;
}

bool Standing::pin_function(Borrowed function) {
  if (!PyFunction_Check(function.get())) return false;
  Borrowed kwdefaults = PyFunction_GetKwDefaults(function);
  if (kwdefaults && !watch_dict(kwdefaults)) return false;
  functions_.push_back({Ref::borrow(function), Ref::borrow(PyFunction_GetCode(function)),
                        Ref::borrow(PyFunction_GetDefaults(function)), Ref::borrow(kwdefaults)});
  return true;
}

bool Standing::pin_list(Borrowed list) {
  if (!PyList_CheckExact(list.get())) return false;
  Ref items = Ref::steal(PyList_AsTuple(list));
  if (!items) return false;
  lists_.push_back({Ref::borrow(list), std::move(items)});
  return true;
}

}  // namespace tapedeck
