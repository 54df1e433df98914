// Replacing a private file, and creating one.
#include <doctest.h>

#include <cerrno>
#include <chrono>

#include "store_files.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace layer_test {
namespace {

using std::chrono::steady_clock;
using vaultkeep::os::create_privately;
using vaultkeep::os::replace_patience;
using vaultkeep::os::replace_privately;

// The mode asked for: read and write for the owner only, in octal.
constexpr unsigned owner_only = 0600;

// Where the target lives: a plain name in the scratch directory, a name
// outside ASCII, and a path longer than 260 characters.
enum class Place { plain, non_ascii, long_path };
// The tests below loop over this, so each case runs in every place.
constexpr Place all_places[] = {Place::plain, Place::non_ascii, Place::long_path};

Path target_in(const Scratch& scratch, Place place) {
  switch (place) {
    case Place::plain:
      return scratch / "credentials.bin";
    case Place::non_ascii:
      return scratch / non_ascii_name(".bin");
    case Place::long_path:
      return long_directory(scratch.path()) / "credentials.bin";
  }
  // Not reached for the listed places; it keeps every path through the function returning a value.
  return {};
}

// Lets anything through that the process's file-creation mask would keep
// out, for the life of the object; does nothing where there is no such mask.
class OpenUmask {
 public:
#ifdef _WIN32
  OpenUmask() {}
#else
  // Setting the mask to zero returns the old one, which the destructor puts back. Meanwhile the
  // mode of a new file rests only on what the call under test asks for.
  OpenUmask() : saved_(::umask(0)) {}
  ~OpenUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
#endif
};

// An existing target of 10 000 bytes is longer than any data written. A replace that wrote over it
// in place without truncating would leave a tail that read_file would show.
TEST_CASE(
    "replace_privately puts the data in place of the target, private, and leaves nothing else") {
  for (const Place place : all_places) {
    for (const bool existing : {true, false}) {
      Scratch scratch;
      const Path target = target_in(scratch, place);
      CAPTURE(text(target));
      CAPTURE(existing);
      // Whatever the directory's access list or the umask would hand down.
      open_to_everybody(target.parent_path());
      OpenUmask open_umask;
      if (existing) {
        write_file(target, std::string(10'000, 'o'));
        open_to_everybody(target);
      }
      // Empty data, and then a longer document after it, check that each replace holds exactly the
      // new bytes.
      for (const std::string_view data : {"first document", "", "a second, longer document"}) {
        REQUIRE_OK(replace_privately(target, bytes(data), owner_only));
        CHECK(read_file(target) == data);
        CHECK(privacy_of(target) == private_file_privacy());
        // Only the target's name remains in the directory, so no staging file is left behind.
        CHECK(names_in(target.parent_path()) == std::vector{text(target.filename())});
      }
    }
  }
}

TEST_CASE("a reader of the target keeps the old data, and a replace waits for it where it must") {
  Scratch scratch;
  const Path target = scratch / "credentials.bin";
  write_file(target, "old document");
  // Each subcase sets this to its own value before the reader opens the file.
  bool shares_deletion = true;
  SUBCASE("a reader that shares deletion") { shares_deletion = true; }
  SUBCASE("a reader that does not, as Python's open()") { shares_deletion = false; }
  CAPTURE(shares_deletion);

  // The reader opens the file before the replace starts and reads it only 1.5 s later, so a pass
  // shows it keeps the old file's data after the name moved on.
  Reader reader(target, shares_deletion);
  std::string seen;
  {
    // Longer than the half second that replacing once waited.
    Background closes_later([&] {
      pause_for(1500ms);
      seen = reader.read_all();
      reader.close();
    });
    // The replace runs while the reader is still open. The surrounding block bounds the background
    // task, so the checks below come after it.
    REQUIRE_OK(replace_privately(target, bytes("new document"), owner_only));
  }
  CHECK(seen == "old document");
  CHECK(read_file(target) == "new document");
  CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin"});
  if (under_wine()) {
    MESSAGE(
        "Wine renames only the classic way (FileRenameInfoEx fails with error 87): the "
        "fallback ran, and a reader sharing deletion held the replace up as well");
  }
}

TEST_CASE("replace_privately replaces a read-only target, as a rename does on POSIX") {
  Scratch scratch;
  const Path target = scratch / "credentials.bin";
  write_file(target, "old document");
  make_read_only(target);

  const auto start = steady_clock::now();
  REQUIRE_OK(replace_privately(target, bytes("new document"), owner_only));
  // A fifth of the patience: the replace of a read-only target must succeed at once, not after
  // waiting through retries.
  CHECK(steady_clock::now() - start < replace_patience / 5);
  CHECK(read_file(target) == "new document");
  // The new file takes the target's name, so the old read-only flag is gone.
  CHECK_FALSE(is_read_only(target));
  CHECK(privacy_of(target) == private_file_privacy());
  CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin"});
  if (under_wine()) MESSAGE("Wine replaces a read-only file itself, which Windows refuses");
}

#ifdef _WIN32
// The reader does not share deletion and stays open past the 300 ms patience passed to the call.
TEST_CASE("a reader that outlasts the patience: the replace fails naming the target, which stays") {
  Scratch scratch;
  const Path target = scratch / "credentials.bin";
  write_file(target, "old document");
  Reader reader(target, false);

  const Failure failure = replace_privately(target, bytes("new document"), owner_only, 300ms);
  INFO(describe(failure));
  CHECK((failure.code == ERROR_ACCESS_DENIED || failure.code == ERROR_SHARING_VIOLATION));
  CHECK(failure.reason != nullptr);
  // An empty file in the failure means it concerns the target itself, not a staging file.
  CHECK(failure.file.empty());  // the target itself
  reader.close();
  CHECK(read_file(target) == "old document");
  CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin"});
}

TEST_CASE("a replace waiting for a reader asks between pauses whether to stop, and stops") {
  Scratch scratch;
  const Path target = scratch / "credentials.bin";
  write_file(target, "old document");
  Reader reader(target, false);

  // The probe's interrupted() is passed as the stop check, and check_stopped_when_told then
  // confirms the replace stopped when asked.
  InterruptProbe probe(3);
  const Failure failure =
      replace_privately(target, bytes("new document"), owner_only, 10s, probe.interrupted());
  probe.check_stopped_when_told();
  INFO(describe(failure));
  // The failure's reason is compared by pointer with the layer's own constant.
  CHECK(failure.reason == vaultkeep::os::interrupted_reason);
  reader.close();
  CHECK(read_file(target) == "old document");
  CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin"});
}
#endif

TEST_CASE("replace_privately that cannot finish leaves the directory as it was") {
  Scratch scratch;
  SUBCASE("the directory is missing") {
    const Failure failure =
        replace_privately(scratch / "missing" / "credentials.bin", bytes("data"), owner_only);
    INFO(describe(failure));
    CHECK(is_not_found(failure));
    // Nothing was created in the scratch directory, not even a staging file.
    CHECK(names_in(scratch.path()).empty());
  }
  SUBCASE("a directory is in the target's place: IsADirectoryError at once, as on POSIX") {
    make_directory(scratch / "credentials.bin");
    write_file(scratch / "credentials.bin" / "inside", "kept");
    const auto start = steady_clock::now();
    const Failure failure =
        replace_privately(scratch / "credentials.bin", bytes("data"), owner_only);
    INFO(describe(failure));
    CHECK(errno_of(failure) == EISDIR);
    // The directory is refused without waiting out the patience.
    CHECK(steady_clock::now() - start < replace_patience / 5);
    CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin"});
    CHECK(read_file(scratch / "credentials.bin" / "inside") == "kept");
  }
}

// Every place is tried with an open directory and a zero umask, so the file's privacy comes from
// create_privately alone.
TEST_CASE("create_privately makes a new private file holding the data") {
  for (const Place place : all_places) {
    Scratch scratch;
    const Path path = target_in(scratch, place);
    CAPTURE(text(path));
    open_to_everybody(path.parent_path());
    OpenUmask open_umask;

    REQUIRE_OK(create_privately(path, bytes("a key of 32 bytes, or any bytes."), owner_only));
    CHECK(read_file(path) == "a key of 32 bytes, or any bytes.");
    CHECK(privacy_of(path) == private_file_privacy());
    CHECK(names_in(path.parent_path()) == std::vector{text(path.filename())});
  }
}

// A name taken by a file, a directory or a link is refused, and what held the name is left as it
// was.
TEST_CASE("create_privately refuses a name that is taken, and leaves what is there") {
  Scratch scratch;
  const Path path = scratch / ".key";
  SUBCASE("by a file") {
    write_file(path, "the key already there");
    const Failure failure = create_privately(path, bytes("another key"), owner_only);
    INFO(describe(failure));
    CHECK(is_already_there(failure));
    CHECK(read_file(path) == "the key already there");
  }
  SUBCASE("by a directory") {
    make_directory(path);
    const Failure failure = create_privately(path, bytes("another key"), owner_only);
    INFO(describe(failure));
    CHECK(is_already_there(failure));
    CHECK(names_in(path).empty());
  }
  SUBCASE("by a symbolic link, which is not followed") {
    // The link dangles: "elsewhere" does not exist. It stays missing afterwards, which shows the
    // link was not followed to create the file there.
    if (!make_symbolic_link(scratch / "elsewhere", path)) {
      MESSAGE("no symbolic links for this process: not tried");
      return;
    }
    const Failure failure = create_privately(path, bytes("another key"), owner_only);
    INFO(describe(failure));
    CHECK(is_already_there(failure));
    CHECK_FALSE(is_there(scratch / "elsewhere"));
  }
}

}  // namespace
}  // namespace layer_test
