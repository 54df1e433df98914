// Crash-safe replacement of a small private file.
#pragma once

#include <sys/types.h>

#include "ref.h"

namespace vaultkeep {

// Writes the bytes-like `data` to a new file beside the path-like `path`,
// created with `mode` whatever the umask, flushes it to disk and renames it
// over `path`. On failure the new file is removed and OSError (or the
// TypeError of a value that is not bytes-like) is raised; `path` is untouched.
bool replace_file_privately(frame::Borrowed path, frame::Borrowed data, mode_t mode);

}  // namespace vaultkeep
