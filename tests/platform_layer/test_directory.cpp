// The store directory: whether it is there, its access list, and syncing it.
#include <doctest.h>

#include <cerrno>
#include <string_view>

#include "store_files.h"
#include "support.h"

namespace layer_test {
namespace {

using vaultkeep::os::make_directory_private;
using vaultkeep::os::private_by_access_list;
using vaultkeep::os::sync_directory_of;

// Both a nested directory and the scratch root count as directories, while a regular file and a
// name that was never made both give false.
TEST_CASE("is_directory tells a directory from a file and from nothing") {
  Scratch scratch;
  // One directory covers a long path and a name outside ASCII at once.
  const Path directory = long_directory(scratch.path()) / non_ascii_name("");
  make_directory(directory);
  write_file(scratch / "file", "");
  CHECK(vaultkeep::os::is_directory(directory));
  CHECK(vaultkeep::os::is_directory(scratch.path()));
  CHECK_FALSE(vaultkeep::os::is_directory(scratch / "file"));
  CHECK_FALSE(vaultkeep::os::is_directory(scratch / "missing"));
}

TEST_CASE("make_directory_private gives the directory a list for its user alone, handed down") {
  // Where mode bits rather than an access list keep the directory private, this function has
  // nothing to do here, so the test ends with a note instead of failing.
  if (!private_by_access_list) {
    MESSAGE("mode bits keep this directory private here (set through Python)");
    return;
  }
  // Runs once with a short path and once with a long one.
  for (const bool long_path : {false, true}) {
    Scratch scratch;
    const Path directory =
        (long_path ? long_directory(scratch.path()) : scratch.path()) / non_ascii_name("-store");
    CAPTURE(text(directory));
    make_directory(directory);
    // Loosened first, so a pass shows the call tightened the list rather than finding it already
    // private.
    open_to_everybody(directory);
    // A file already inside checks that rewriting the directory's list leaves its contents
    // readable.
    write_file(directory / "credentials.bin", "kept");

    REQUIRE_OK(make_directory_private(directory));
    CHECK(privacy_of(directory) == private_directory_privacy());
    CHECK(read_file(directory / "credentials.bin") == "kept");
    // A second call on a directory that is already private must succeed and leave the same
    // privacy.
    REQUIRE_OK(make_directory_private(directory));  // again: the same
    CHECK(privacy_of(directory) == private_directory_privacy());
  }
}

TEST_CASE("make_directory_private refuses what is not a directory") {
  if (!private_by_access_list) return;
  Scratch scratch;
  write_file(scratch / "file", "");
  const Failure file = make_directory_private(scratch / "file");
  INFO(describe(file));
  // A regular file fails with ENOTDIR, while a path that does not exist fails as not found.
  CHECK(errno_of(file) == ENOTDIR);
  const Failure missing = make_directory_private(scratch / "missing");
  INFO(describe(missing));
  CHECK(is_not_found(missing));
}

TEST_CASE("make_directory_private refuses a directory owned by another user, as chmod does") {
  if (!private_by_access_list) {
    MESSAGE("mode bits keep this directory private here (set through Python)");
    return;
  }
  // An empty path means no directory of another user's exists here, and the test is skipped.
  const Path directory = foreign_owned_directory();
  if (directory.empty()) {
    MESSAGE("no directory of another user's here (scripts/check-platform-layer makes one as root)");
    return;
  }
  // Recorded so the last check shows the refused call changed nothing.
  const std::string before = privacy_of(directory);
  const Failure failure = make_directory_private(directory);
  INFO(describe(failure));
  CHECK(errno_of(failure) == EACCES);
  // The reason is checked for null first, because building a string_view from a null pointer is
  // undefined.
  REQUIRE(failure.reason != nullptr);
  CHECK(std::string_view(failure.reason) == "owned by another user");
  CHECK(privacy_of(directory) == before);
}

TEST_CASE("sync_directory_of flushes the directory holding a path, which must exist") {
  Scratch scratch;
  const Path directory = long_directory(scratch.path());
  // The named file need not exist, only its directory; the second call names a missing directory
  // to show that.
  REQUIRE_OK(sync_directory_of(directory / "credentials.bin"));
  const Failure missing = sync_directory_of(scratch / "missing" / "credentials.bin");
  INFO(describe(missing));
  CHECK(is_not_found(missing));
}

}  // namespace
}  // namespace layer_test
