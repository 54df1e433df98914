#include "watched.h"

#include <algorithm>
#include <utility>

#include "observers.h"

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;

namespace {

// The interpreter's watchers, registered on first use, and the standings
// they tell of each change.
struct Watchers {
  PyInterpreterState* interpreter = nullptr;
  int dict_watcher = -1;
  int type_watcher = -1;
};

Watchers watchers;

// The standings live as long as the process; a list made on first use, so
// that it exists whenever one of them is made.
std::vector<Standing*>& standings() {
  static std::vector<Standing*>& all = *new std::vector<Standing*>;
  return all;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
  // A change at one key is told as such; anything else (a key that is not an
  // exact str, a clear, a refill from another dict) concerns the whole dict.
  const bool at_key = (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                       event == PyDict_EVENT_DELETED) &&
                      key != nullptr && PyUnicode_CheckExact(key);
  for (Standing* standing : standings()) standing->notice(dict, at_key ? key : nullptr);
  return 0;
}

int on_type_event(PyTypeObject* type) {
  for (Standing* standing : standings()) {
    standing->notice(reinterpret_cast<PyObject*>(type), nullptr);
  }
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
  watchers = {interpreter, dict_watcher, type_watcher};
  return true;
}

// Two exact strs with the same characters; compared without running code.
bool same_name(PyObject* a, PyObject* b) {
  return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
                    PyObject_Hash(a) == PyObject_Hash(b) && PyUnicode_Compare(a, b) == 0);
}

}  // namespace

Standing::Standing() { standings().push_back(this); }

Standing::~Standing() { std::erase(standings(), this); }

void Standing::notice(PyObject* object, PyObject* key) {
  if (changed_ || (!examined_ && !examining_)) return;
  for (const Watch& watch : watches_) {
    if (watch.object.get() == object &&
        (!watch.key || key == nullptr || same_name(watch.key.get(), key))) {
      changed_ = true;
      return;
    }
  }
}

bool Standing::current(Borrowed subject) const {
  if (!examined_ || examining_ || changed_ || subject.get() != subject_.get()) return false;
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
  // From here on, a change to anything recorded (the examination may run
  // Python code) makes the next use examine again.
  changed_ = false;
  // What the last examination recorded is let go only once the standing
  // holds fresh lists: freeing it can free dicts, whose watchers tell
  // `notice` while it goes through the list of watches.
  Ref previous_subject = std::exchange(subject_, Ref::borrow(subject));
  auto previous_watches = std::exchange(watches_, {});
  auto previous_str_keyed = std::exchange(str_keyed_, {});
  auto previous_functions = std::exchange(functions_, {});
  auto previous_lists = std::exchange(lists_, {});
  auto previous_code = std::exchange(code_, {});
}

bool Standing::finish(bool genuine) {
  if (PyErr_Occurred()) {
    PyErr_Clear();
    genuine = false;
  }
  // Something already looked at may have changed while the examination ran
  // Python code (an audit hook, a finalizer): its verdict is then stale, and
  // the next use examines again.
  genuine_ = genuine && !changed_ && watchers.interpreter == PyInterpreterState_Get();
  // Events left over from tools since freed are asked for once here; later
  // uses ask only the tools seen.
  if (genuine_) note_tools_with_events(code_);
  examining_ = false;
  examined_ = true;
  return genuine_;
}

bool Standing::names_only(Borrowed dict) {
  for (const Ref& known : str_keyed_) {
    if (known.get() == dict.get()) return true;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  str_keyed_.push_back(Ref::borrow(dict));
  return true;
}

bool Standing::watch_key(Borrowed dict, Borrowed key) {
  // Python code reads a namespace of another type through its own methods.
  if (!PyDict_CheckExact(dict.get()) || !PyUnicode_CheckExact(key.get()) || !watchers_ready() ||
      PyDict_Watch(watchers.dict_watcher, dict) != 0) {
    return false;
  }
  // Watched before it is read: a key that is not a str, added from now on,
  // ends the verdict like any change to the dict as a whole.
  watches_.push_back({Ref::borrow(dict), Ref::borrow(key)});
  return names_only(dict);
}

bool Standing::watch_dict(Borrowed dict) {
  if (!PyDict_Check(dict.get()) || !watchers_ready() ||
      PyDict_Watch(watchers.dict_watcher, dict) != 0) {
    return false;
  }
  watches_.push_back({Ref::borrow(dict), Ref()});
  return true;
}

bool Standing::watch_type(PyTypeObject* type) {
  // Types that cannot change need no watching.
  if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return true;
  auto object = reinterpret_cast<PyObject*>(type);
  if (!watchers_ready() || PyType_Watch(watchers.type_watcher, object) != 0) return false;
  watches_.push_back({Ref::borrow(object), Ref()});
  // A change is reported only for a type holding a valid version tag; one
  // that can get no tag any more (changed too often) cannot be watched.
  return PyUnstable_Type_AssignVersionTag(type) == 1;
}

bool Standing::collect_code(Borrowed code) {
  if (std::any_of(code_.begin(), code_.end(),
                  [&](const Ref& known) { return known.get() == code.get(); })) {
    return true;
  }
  code_.push_back(Ref::borrow(code));
  Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_CheckExact(consts.get())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    Borrowed item = PyTuple_GET_ITEM(consts.get(), i);
    if (PyCode_Check(item.get()) && !collect_code(item)) return false;
  }
  return true;
}

bool Standing::pin_function(Borrowed function) {
  if (!PyFunction_Check(function.get())) return false;
  Borrowed kwdefaults = PyFunction_GetKwDefaults(function);
  if (kwdefaults && !watch_dict(kwdefaults)) return false;
  Borrowed code = PyFunction_GetCode(function);
  functions_.push_back({Ref::borrow(function), Ref::borrow(code),
                        Ref::borrow(PyFunction_GetDefaults(function)), Ref::borrow(kwdefaults)});
  return collect_code(code);
}

bool Standing::pin_list(Borrowed list) {
  if (!PyList_CheckExact(list.get())) return false;
  Ref items = Ref::steal(PyList_AsTuple(list));
  if (!items) return false;
  lists_.push_back({Ref::borrow(list), std::move(items)});
  return true;
}

}  // namespace tapedeck
