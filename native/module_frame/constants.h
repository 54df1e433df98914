// Constant strings and keyword-name tuples of a module, built once when the
// module is executed.
//
// Module code declares them at namespace scope:
//
//     frame::Str s_dumps{"dumps"};
//     frame::Names kw_mkdir{"parents", "exist_ok"};
//
// and uses them wherever a name, a constant text or the keyword names of a
// call are needed. Each registers itself while the library loads;
// `build_constants` turns all of them into interned Python strings (and tuples
// of them). They live as long as the process.
#pragma once

#include <array>
#include <initializer_list>

#include "ref.h"

namespace frame {

class Constant {
 public:
  Constant(const Constant&) = delete;
  Constant& operator=(const Constant&) = delete;

  PyObject* get() const { return object_; }
  operator PyObject*() const { return object_; }  // NOLINT: implicit by design
  operator Borrowed() const { return object_; }   // NOLINT: implicit by design

 protected:
  Constant();
  ~Constant() = default;
  virtual PyObject* make() const = 0;

 private:
  friend bool build_constants();
  PyObject* object_ = nullptr;
  Constant* next_;
};

// An interned string.
class Str final : public Constant {
 public:
  explicit Str(const char* text) : text_(text) {}
  const char* text() const { return text_; }

 private:
  PyObject* make() const override;
  const char* text_;
};

// A tuple of interned strings: the keyword names of a vectorcall.
class Names final : public Constant {
 public:
  Names(std::initializer_list<const char*> names);
  Py_ssize_t size() const { return size_; }

 private:
  PyObject* make() const override;
  std::array<const char*, 4> names_{};
  Py_ssize_t size_ = 0;
};

// Builds every registered constant that is not built yet; false with an
// exception set when one cannot be made.
bool build_constants();

}  // namespace frame
