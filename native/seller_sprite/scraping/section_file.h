// Writing one Section file: `path.write_text(json.dumps(record,
// ensure_ascii=False, indent=2), encoding="utf-8")`, done natively wherever
// nobody can tell the difference.
#pragma once

#include "ref.h"

namespace tapedeck {

// How deep the native encoder may nest for one section: counted from the
// interpreter's recursion limit as it is now and the frames on the stack
// (which stay the same throughout one save_all call).
class NestingAllowance {
 public:
  int get();

 private:
  int frames_ = -1;
};

class SectionFile {
 public:
  // `path.write_text`, read first as the expression reads it. Left out when
  // it resolves to the standard library's function, since reading it then
  // runs no code. False with an exception set when the lookup fails.
  bool prepare(frame::Borrowed path);

  // Serialises `record` with `dumps` (json.dumps as the module sees it now)
  // and writes the text. False with an exception set on failure.
  bool write(frame::Borrowed record, frame::Borrowed dumps, NestingAllowance& nesting);

 private:
  bool write_text(frame::Borrowed text);

  frame::Ref path_;
  frame::Ref bound_;     // path.write_text as looked up, or
  frame::Ref function_;  // the standard library's write_text it resolves to
};

}  // namespace tapedeck
