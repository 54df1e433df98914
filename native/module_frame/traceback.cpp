#include "traceback.h"

#include <frameobject.h>

#include <vector>

#include "module.h"

namespace frame {

namespace {

struct CachedCode {
  const char* function_name;
  int line;
  PyCodeObject* code;
};

// Failing lines are few; a short list searched from the back is enough.
std::vector<CachedCode>& code_cache() {
  static std::vector<CachedCode> cache;
  return cache;
}

PyCodeObject* code_for(const char* function_name, int line) {
  auto& cache = code_cache();
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->function_name == function_name && it->line == line) return it->code;
  }
  // An empty code object whose first line is the failing line: a frame on it
  // reports that line, and the source text shows when the file exists.
  PyCodeObject* code = PyCode_NewEmpty(module_info().source_path, function_name, line);
  if (code == nullptr) return nullptr;
  cache.push_back({function_name, line, code});
  return code;
}

}  // namespace

void add_traceback(const char* function_name, int line) {
  if (!module_globals()) return;
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  if (!raised) return;
  PyCodeObject* code = code_for(function_name, line);
  if (code == nullptr) {
    // Keep the original failure; the entry is only decoration.
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
    return;
  }
  Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), code, module_globals(), nullptr)));
  PyErr_SetRaisedException(raised.release());
  if (!frame) return;
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace frame
