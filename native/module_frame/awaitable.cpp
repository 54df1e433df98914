// What `await value` delegates to, found as the interpreter finds it.
#include "calls.h"
#include "constants.h"
#include "coroutine.h"

namespace frame {

namespace {

Str s_gi_code{"gi_code"};
Str s_co_flags{"co_flags"};
Str s_cr_await{"cr_await"};

// A generator made awaitable by types.coroutine: 1, 0, or -1 on failure.
int is_generator_coroutine(Borrowed object) {
  if (!PyGen_CheckExact(object.get())) return 0;
  Ref code = attr(object, s_gi_code);
  Ref flags = code ? attr(code, s_co_flags) : Ref();
  // A failed lookup leaves value at -1 with its error still set, which the next line returns; a
  // real -1 with no error goes on to the bit test.
  const long value = flags ? PyLong_AsLong(flags.get()) : -1;
  if (value == -1 && PyErr_Occurred()) return -1;
  return (value & CO_ITERABLE_COROUTINE) != 0 ? 1 : 0;
}

}  // namespace

Ref awaitable_iterator(Borrowed value) {
  PyObject* object = value.get();
  // An exact coroutine is its own await iterator, so it is returned itself once it is known to be
  // free.
  if (PyCoro_CheckExact(object)) {
    // Refused while something else awaits it, as by the await expression.
    Ref awaited = attr(value, s_cr_await);
    if (!awaited) return {};
    if (awaited.get() != Py_None) {
      PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
      return {};
    }
    return Ref::borrow(object);
  }
  int generator = is_generator_coroutine(value);
  if (generator < 0) return {};
  // Such a generator is awaited directly, without any __await__ lookup.
  if (generator) return Ref::borrow(object);

  PyAsyncMethods* async = Py_TYPE(object)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(object)->tp_name);
    return {};
  }
  // A null result from __await__ leaves its exception set and returns empty.
  Ref iterator = Ref::steal(async->am_await(object));
  if (!iterator) return {};
  // The result is refused if it is a coroutine or a types.coroutine generator; a plain generator
  // passes as an iterator.
  generator = is_generator_coroutine(iterator);
  if (generator < 0) return {};
  if (generator || PyCoro_CheckExact(iterator.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return {};
  }
  // PyIter_Check needs a __next__ slot, so an iterable that is not itself an iterator is refused.
  if (!PyIter_Check(iterator.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.get())->tp_name);
    return {};
  }
  return iterator;
}

}  // namespace frame
