/*
 * Each Constant pushes itself onto one process-wide linked list as it is constructed, newest
 * first; build_constants walks that list and makes each object through the virtual make().
 */
#include "constants.h"

namespace frame {

namespace {
Constant*& registry() {
  static Constant* head = nullptr;
  return head;
}
}  // namespace

Constant::Constant() : next_(registry()) { registry() = this; }

PyObject* Str::make() const { return PyUnicode_InternFromString(text_); }

Names::Names(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Only four names fit; any past the fourth are ignored.
    if (static_cast<size_t>(size_) < names_.size()) names_[size_++] = name;
  }
}

PyObject* Names::make() const {
  Ref tuple = Ref::steal(PyTuple_New(size_));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < size_; ++i) {
    PyObject* name = PyUnicode_InternFromString(names_[i]);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i, name);
  }
  return tuple.release();
}

bool build_constants() {
  for (Constant* c = registry(); c != nullptr; c = c->next_) {
    // Built ones are skipped, so a later call resumes after a failure.
    if (c->object_ != nullptr) continue;
    c->object_ = c->make();
    if (c->object_ == nullptr) return false;
  }
  return true;
}

}  // namespace frame
