// Reading the store's files, and telling whether a name still names the file
// read.
#include <doctest.h>

#include <cerrno>

#include "store_files.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#endif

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
#ifdef _WIN32
    CHECK(failure.code == ERROR_FILE_TOO_LARGE);
#else
    CHECK(failure.code == EFBIG);
#endif
    CHECK_FALSE(refused.is_open());
  }
}

TEST_CASE("read_regular_file refuses what is not a regular file as POSIX does, and a missing one") {
  Scratch scratch;
  make_directory(scratch / "directory");
  struct Case {
    const char* what;
    Path path;
    int expected;     // errno, and so Python's class of the failure
    bool own_reason;  // a message of the layer's, where the system's would mislead
  };
  // Windows says "access denied" for a directory.
  constexpr bool windows = vaultkeep::os::private_by_access_list;
  const Case cases[] = {
      {"a directory: IsADirectoryError", scratch / "directory", EISDIR, windows},
#ifdef _WIN32
      {"a device", Path(L"\\\\.\\NUL"), EINVAL, true},
#else
      {"a device", "/dev/null", EINVAL, true},
#endif
      {"nothing", scratch / "missing", ENOENT, false},
  };
  for (const Case& known : cases) {
    CAPTURE(known.what);
    File file;
    std::string read;
    const Failure failure = read_regular_file(known.path, 100, file, read);
    INFO(describe(failure));
    CHECK(errno_of(failure) == known.expected);
    CHECK((failure.reason != nullptr) == known.own_reason);
    CHECK_FALSE(file.is_open());
  }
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
