#include "sys_settings.h"

#include <cstring>

#include "ref.h"

namespace frame {

namespace {

struct Query {
  const char* name;
  PyObject* sys;           // the sys module, once found
  const PyMethodDef* def;  // its entry for `name`, or none
  bool looked_up;
};

Query queries[] = {
    {"getrecursionlimit", nullptr, nullptr, false},
    {"get_coroutine_origin_tracking_depth", nullptr, nullptr, false},
    {"is_finalizing", nullptr, nullptr, false},
};

// The sys module's own entry for a function without arguments, if its method
// table has one.
void look_up(Query& query) {
  query.looked_up = true;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) {
    PyErr_Clear();  // asked through the module attribute instead
    return;
  }
  PyModuleDef* def = PyModule_GetDef(sys.get());
  if (def == nullptr) {
    PyErr_Clear();
    return;
  }
  for (const PyMethodDef* entry = def->m_methods; entry != nullptr && entry->ml_name != nullptr;
       ++entry) {
    if (std::strcmp(entry->ml_name, query.name) == 0 && entry->ml_flags == METH_NOARGS) {
      query.def = entry;
      query.sys = sys.release();  // the interpreter's own module: kept for the process
      return;
    }
  }
}

long as_setting(Ref value) {
  if (!value) return -1;
  return PyLong_AsLong(value.get());
}

}  // namespace

long sys_setting(SysSetting setting) {
  Query& query = queries[static_cast<int>(setting)];
  if (!query.looked_up) look_up(query);
  if (query.def != nullptr) return as_setting(Ref::steal(query.def->ml_meth(query.sys, nullptr)));
  // No method table to ask: the function as the sys module holds it now.
  PyObject* function = PySys_GetObject(query.name);
  if (function == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "lost sys.%s", query.name);
    return -1;
  }
  return as_setting(Ref::steal(PyObject_CallNoArgs(function)));
}

}  // namespace frame
