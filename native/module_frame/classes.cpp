/*
 * Builds a Python class at run time. A namespace dict gets __module__, __qualname__ and __doc__,
 * then each member's function object, passed through `wrap` when one is given. type(name, (),
 * namespace) makes the class, which is bound as a module global. Returns false at the first
 * failing step.
 */
#include "classes.h"

#include "module.h"

namespace frame {

bool define_class(const char* name, const char* doc, std::span<const FunctionSpec* const> members,
                  MemberWrapper wrap) {
  Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
  Ref module_name = Ref::steal(PyUnicode_FromString(module_info().full_name));
  Ref docstring = Ref::steal(PyUnicode_FromString(doc));
  Ref ns = Ref::steal(PyDict_New());
  if (!class_name || !module_name || !docstring || !ns ||
      PyDict_SetItemString(ns.get(), "__module__", module_name.get()) != 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", class_name.get()) != 0 ||
      PyDict_SetItemString(ns.get(), "__doc__", docstring.get()) != 0) {
    return false;
  }
  for (const FunctionSpec* spec : members) {
    Ref member = Ref::borrow(function_object(*spec));
    if (wrap != nullptr) member = wrap(*spec, std::move(member));
    // A member whose name matches an earlier key, even __doc__, replaces it, since dict insertion
    // overwrites.
    if (!member || PyDict_SetItemString(ns.get(), spec->name, member.get()) != 0) return false;
  }
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return false;
  PyObject* args[] = {class_name.get(), bases.get(), ns.get()};
  Ref cls =
      Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
  return cls && set_global(class_name, cls);
}

}  // namespace frame
