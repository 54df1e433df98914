// Writing a text file as the standard library's Path.write_text does, given
// the UTF-8 bytes of the text: the same io.open call in text mode, the same
// text layer and buffer, the same calls on them in the same order, so that
// whatever fails (a full disk while the text layer flushes and closes), the
// same exceptions come out, chained the same way.
//
// What differs is the traceback of such an exception: it ends at save_all's
// own entry, without the entries that write_text and open add under the
// standard library's way. Those would need frames of the standard library's
// code objects, at the line where each failed; the documented C API makes a
// frame for a code object only by running it, so they are not made up here.
#pragma once

#include <functional>

#include "json_text.h"
#include "ref.h"

namespace tapedeck {

// `io_open(path, "w", -1, "utf-8", None, None)`, then the text written (as
// `encoded`, its UTF-8 bytes with the platform's line breaks, or as the str
// that `text()` makes, with "\n" line breaks), then closed as a `with` block
// closes it. `text()` is asked only when the text layer would hold the text
// back until closing, which needs the str itself. False with an exception set
// on failure.
bool write_text_file(frame::Borrowed io_open, frame::Borrowed path, TextBuffer& encoded,
                     const std::function<frame::Ref()>& text);

}  // namespace tapedeck
