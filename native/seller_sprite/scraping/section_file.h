// Writing one Section file: `path.write_text(json.dumps(record,
// ensure_ascii=False, indent=2), encoding="utf-8")`, done natively wherever
// nobody can tell the difference.
#pragma once

#include "ref.h"

namespace tapedeck {

// Remembers, once the module body has imported `json` and `pathlib`, the
// standard library's own functions that the native path stands in for.
// Never fails: when something is not as expected the native path stays off.
void remember_standard_library();

// How deep the native encoder may nest for one save_all call: counted from
// the interpreter's recursion limit and the frames now on the stack, once.
class NestingAllowance {
 public:
  int get();

 private:
  int depth_ = -1;
};

// Writes the Section file of `record` to `path`. `dumps` is `json.dumps` as
// the module sees it now. False with an exception set on failure.
bool write_section_file(frame::Borrowed path, frame::Borrowed record, frame::Borrowed dumps,
                        NestingAllowance& nesting);

}  // namespace tapedeck
