// Whether the store may read a path object itself instead of calling its
// read_bytes(): only a plain pathlib path whose reading is still the standard
// library's own, so that no caller can tell the difference. Tests and callers
// substitute the path (a subclass, a patched method); those are called.
#pragma once

#include "ref.h"

namespace vaultkeep {

// Notes how the standard library reads a path, while the module is imported.
// Never fails: without that evidence, every path is called.
void note_standard_path_reading();

// Whether `path` is a plain pathlib path that reads as noted.
bool reads_as_standard_path(frame::Borrowed path);

}  // namespace vaultkeep
