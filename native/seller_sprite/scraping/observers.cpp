#include "observers.h"

#include <cstring>

namespace tapedeck {

using frame::Borrowed;
using frame::Ref;

namespace {

// What a METH_FASTCALL function takes.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// sys.monitoring's tools are numbered 0 to 5.
constexpr int tool_count = 6;

// A function of a module as the module's method table defines it.
struct TableEntry {
  PyObject* module = nullptr;
  const PyMethodDef* def = nullptr;
};

struct SysFunctions {
  bool found = false;
  TableEntry gettrace, getprofile, get_tool, get_events, get_local_events;
  PyObject* tools[tool_count] = {};  // the tool numbers as ints
};

SysFunctions& sys_functions = *new SysFunctions;

// The entry `name` of the method table of `module` (a module made from a
// definition named `module_name`), when its calling convention is `flags`.
TableEntry table_entry(Borrowed module, const char* module_name, const char* name, int flags) {
  if (!module || !PyModule_Check(module.get())) return {};
  PyModuleDef* def = PyModule_GetDef(module);
  if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, module_name) != 0) {
    return {};
  }
  for (const PyMethodDef* entry = def->m_methods; entry != nullptr && entry->ml_name != nullptr;
       ++entry) {
    if (std::strcmp(entry->ml_name, name) == 0) {
      if (entry->ml_flags != flags) return {};
      return {module.get(), entry};
    }
  }
  return {};
}

// The sys module itself: the module that sys.gettrace belongs to (it is the
// interpreter's own whatever the attribute holds now, since a function bound
// to another module, or written in Python, is not taken for it).
Borrowed sys_module() {
  Borrowed gettrace = PySys_GetObject("gettrace");
  if (!gettrace || !PyCFunction_Check(gettrace.get())) return nullptr;
  return PyCFunction_GetSelf(gettrace);
}

bool find_sys_functions() {
  SysFunctions& f = sys_functions;
  Borrowed sys = sys_module();
  Borrowed monitoring = PySys_GetObject("monitoring");
  f.gettrace = table_entry(sys, "sys", "gettrace", METH_NOARGS);
  f.getprofile = table_entry(sys, "sys", "getprofile", METH_NOARGS);
  f.get_tool = table_entry(monitoring, "sys.monitoring", "get_tool", METH_O);
  f.get_events = table_entry(monitoring, "sys.monitoring", "get_events", METH_O);
  f.get_local_events = table_entry(monitoring, "sys.monitoring", "get_local_events", METH_FASTCALL);
  if (!f.gettrace.def || !f.getprofile.def || !f.get_tool.def || !f.get_events.def ||
      !f.get_local_events.def) {
    return false;
  }
  for (int tool = 0; tool < tool_count; ++tool) {
    if (f.tools[tool] == nullptr) f.tools[tool] = PyLong_FromLong(tool);  // kept for the process
    if (f.tools[tool] == nullptr) {
      PyErr_Clear();
      return false;
    }
  }
  // The modules belong to the interpreter and live as long as it does.
  f.found = true;
  return true;
}

bool ready() { return sys_functions.found || find_sys_functions(); }

// -1 on failure (cleared), else the result is None (0) or not (1).
int something(Ref result) {
  if (!result) {
    PyErr_Clear();
    return -1;
  }
  return result.get() != Py_None ? 1 : 0;
}

// -1 on failure (cleared), else whether the event set is not empty.
int some_events(Ref events) {
  if (!events || !PyLong_Check(events.get())) {
    PyErr_Clear();
    return -1;
  }
  const long set = PyLong_AsLong(events.get());
  if (set == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return set != 0 ? 1 : 0;
}

Ref call_noargs(const TableEntry& entry) {
  return Ref::steal(entry.def->ml_meth(entry.module, nullptr));
}

Ref call_with_tool(const TableEntry& entry, int tool) {
  return Ref::steal(entry.def->ml_meth(entry.module, sys_functions.tools[tool]));
}

// -1 on failure (cleared), else whether `tool` has events enabled on `code`.
int local_events(int tool, Borrowed code) {
  const TableEntry& entry = sys_functions.get_local_events;
  auto get_local_events =
      reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(entry.def->ml_meth));
  PyObject* args[] = {sys_functions.tools[tool], code.get()};
  return some_events(Ref::steal(get_local_events(entry.module, args, 2)));
}

// The tools that have been seen in use, or with events: only they can have
// events on code now. A tool's events outlive its use on some versions
// (freeing a tool number leaves them in place), so a tool once seen stays
// asked for. Events everywhere are asked of every tool at each use; what
// escapes is a tool taken, given events on code and freed again entirely
// between two uses of a fast path (the first examination asks every tool).
unsigned tools_seen = 0;

bool seen(int tool) { return (tools_seen >> tool) & 1; }

}  // namespace

bool calls_observed() {
  if (!ready()) return true;
  const SysFunctions& f = sys_functions;
  if (something(call_noargs(f.gettrace)) != 0 || something(call_noargs(f.getprofile)) != 0) {
    return true;
  }
  for (int tool = 0; tool < tool_count; ++tool) {
    const int in_use = something(call_with_tool(f.get_tool, tool));
    if (in_use < 0) return true;
    if (in_use) tools_seen |= 1u << tool;
    if (some_events(call_with_tool(f.get_events, tool)) != 0) {
      tools_seen |= 1u << tool;
      return true;
    }
  }
  return false;
}

bool local_events_on(const std::vector<Ref>& code) {
  if (!ready()) return true;
  for (int tool = 0; tool < tool_count; ++tool) {
    if (!seen(tool)) continue;
    for (const Ref& object : code) {
      if (local_events(tool, object) != 0) return true;
    }
  }
  return false;
}

void note_tools_with_events(const std::vector<Ref>& code) {
  if (!ready()) return;
  for (int tool = 0; tool < tool_count; ++tool) {
    if (seen(tool)) continue;
    bool found = some_events(call_with_tool(sys_functions.get_events, tool)) != 0;
    for (size_t i = 0; !found && i < code.size(); ++i) found = local_events(tool, code[i]) != 0;
    if (found) tools_seen |= 1u << tool;
  }
}

}  // namespace tapedeck
