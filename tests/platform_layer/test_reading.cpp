// Reading the store's files, and telling whether a name still names the file
// read.
#include <doctest.h>

#include "store_files.h"
#include "support.h"

namespace layer_test {
namespace {

using vaultkeep::os::File;
using vaultkeep::os::names_open_file;
using vaultkeep::os::read_regular_file;

TEST_CASE("read_regular_file reads a whole file up to the limit and keeps it open") {
  for (const bool long_path : {false, true}) {
    Scratch scratch;
    const Path directory = long_path ? long_directory(scratch.path()) : scratch.path();
    const Path path = directory / non_ascii_name(".bin");
    CAPTURE(text(path));
    const std::string content(100'000, 'x');
    write_file(path, content);

    File file;
    std::string read;
    REQUIRE_OK(read_regular_file(path, content.size(), file, read));
    CHECK(read == content);
    CHECK(file.is_open());

    File refused;
    const Failure failure = read_regular_file(path, content.size() - 1, refused, read);
    INFO(describe(failure));
    CHECK(failure.code != 0);
    CHECK_FALSE(refused.is_open());
  }
}

TEST_CASE("read_regular_file refuses a directory and reports a missing file") {
  Scratch scratch;
  File file;
  std::string read;
  make_directory(scratch / "directory");
  const Failure directory = read_regular_file(scratch / "directory", 100, file, read);
  INFO(describe(directory));
  CHECK(directory.code != 0);
  const Failure missing = read_regular_file(scratch / "missing", 100, file, read);
  INFO(describe(missing));
  CHECK(is_not_found(missing));
  CHECK_FALSE(file.is_open());
}

TEST_CASE("names_open_file tells whether the name still names the file read") {
  Scratch scratch;
  const Path path = scratch / "credentials.bin";
  write_file(path, "first");
  File file;
  std::string read;
  REQUIRE_OK(read_regular_file(path, 100, file, read));

  bool same = false;
  REQUIRE_OK(names_open_file(path, file, same));
  CHECK(same);
  REQUIRE_OK(names_open_file(scratch / "." / "credentials.bin", file, same));
  CHECK(same);

  SUBCASE("replaced, while it is still open") {
    // As a rename over it does, also where the rename waits for readers:
    // the old file moves away and a new one takes its name.
    move_file(path, scratch / "old");
    write_file(path, "second");
  }
  SUBCASE("removed, while it is still open") {
    remove_tree(path);
    if (under_wine()) {
      MESSAGE("Wine shows a file removed while open as it was until it is closed: not checked");
      return;
    }
  }
  REQUIRE_OK(names_open_file(path, file, same));
  CHECK_FALSE(same);
}

}  // namespace
}  // namespace layer_test
