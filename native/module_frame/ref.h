// Owned and borrowed object references.
//
// `Ref` owns one strong reference and releases it when it goes out of scope,
// so that no error path leaks or releases twice. A borrowed reference is kept
// as a `Borrowed`, which never touches the reference count and says so in the
// signature of every function that takes or returns one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace frame {

class Borrowed {
 public:
  constexpr Borrowed() = default;
  constexpr Borrowed(PyObject* object) : object_(object) {}  // NOLINT: implicit by design

  PyObject* get() const { return object_; }
  operator PyObject*() const { return object_; }  // NOLINT: implicit by design
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : object_(Py_XNewRef(other.object_)) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~Ref() { Py_XDECREF(object_); }

  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // Takes over a new reference (or nullptr after a failed call).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference of its own to a borrowed one.
  static Ref borrow(Borrowed object) { return Ref(Py_XNewRef(object.get())); }

  PyObject* get() const { return object_; }
  Borrowed borrowed() const { return object_; }
  operator Borrowed() const { return object_; }  // NOLINT: implicit by design
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller, e.g. as a function's result.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { Py_CLEAR(object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace frame
