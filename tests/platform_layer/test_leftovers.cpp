// Removing what interrupted writes left behind.
#include <doctest.h>

#include <algorithm>
#include <filesystem>

#include "store_files.h"
#include "support.h"

namespace layer_test {
namespace {

using vaultkeep::os::remove_leftovers;
using vaultkeep::os::Staging;

// One name to write beside the target, and whether remove_leftovers is expected to delete it.
struct Entry {
  const char* name;
  bool removed;
};

// Beside "credentials.bin": what replacing it leaves, and look-alikes.
constexpr Entry beside_the_document[] = {
    {".credentials.bin.a1B2c3", true},
    {".credentials.bin.ZZZZZZ", true},
    {".credentials.bin.a1B2c", false},                 // one letter short
    {".credentials.bin.a1B2c3d", false},               // one too many
    {".credentials.bin.a1B-c3", false},                // not a letter or digit
    {"credentials.bin.a1B2c3", false},                 // no leading dot
    {".credentials.bin", false},                       // no suffix
    {".other.bin.a1B2c3", false},                      // another target's
    {".credentials.bin.0123456789abcdef.new", false},  // the key's kind
    {"credentials.bin", false},                        // the document itself
};

// Beside ".key": what creating it leaves, and look-alikes.
constexpr Entry beside_the_key[] = {
    {"..key.0123456789abcdef.new", true},
    {"..key.fedcba9876543210.new", true},
    {"..key.00000000000000AB.new", false},  // upper case is not what is written
    {"..key.0123456789abcdeg.new", false},  // not hexadecimal
    {"..key.0123456789abcde.new", false},   // one digit short
    {"..key.0123456789abcdef", false},      // no ".new"
    {"..key.a1B2c3", false},                // the document's kind
    {".key", false},                        // the key itself
};

// The names expected to survive, sorted so they can be compared as a whole with names_in. For
// beside_the_key, six of the eight survive, and every "..key" name sorts before ".key" because '.'
// comes before 'k'.
std::vector<std::string> kept(std::span<const Entry> entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) {
    if (!entry.removed) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_CASE("remove_leftovers removes the files of its kind for its target, and nothing else") {
  // Pairs a staging mode with its target's name and the table of names written around it.
  struct Kind {
    Staging staging;
    const char* target;
    std::span<const Entry> entries;
  };
  // Each table also holds the other kind's names. So a kind that removed the other kind's files,
  // or files meant for another target, fails here.
  for (const Kind kind : {Kind{Staging::replacement, "credentials.bin", beside_the_document},
                          Kind{Staging::key_creation, ".key", beside_the_key}}) {
    for (const bool long_path : {false, true}) {
      Scratch scratch;
      const Path directory = long_path ? long_directory(scratch.path()) : scratch.path();
      CAPTURE(kind.target);
      CAPTURE(long_path);
      // Each file holds its own name as content; only which names remain is checked.
      for (const Entry& entry : kind.entries) write_file(directory / entry.name, entry.name);

      // The target's path is passed, not the directory's, and the files beside it are searched;
      // any problems come back as a list.
      const auto failures = remove_leftovers(directory / kind.target, kind.staging);
      CHECK(failures.empty());
      CHECK(names_in(directory) == kept(kind.entries));
    }
  }
}

// These names fit the pattern of a replacement leftover, so only their type keeps them from being
// removed.
TEST_CASE("remove_leftovers leaves directories and links that bear a staging name") {
  Scratch scratch;
  make_directory(scratch / ".credentials.bin.dir123");
  write_file(scratch / ".credentials.bin.dir123" / "inside", "kept");
  write_file(scratch / "linked", "kept");
  std::vector<std::string> expected = {".credentials.bin.dir123", "linked"};
  // Making a symbolic link may need rights this process lacks. Inserting at position 1 keeps the
  // list sorted: ".credentials.bin.dir123", ".credentials.bin.lnk123", "linked".
  if (make_symbolic_link(scratch / "linked", scratch / ".credentials.bin.lnk123")) {
    expected.insert(expected.begin() + 1, ".credentials.bin.lnk123");
  } else {
    MESSAGE("no symbolic links for this process: only the directory tried");
  }

  const auto failures = remove_leftovers(scratch / "credentials.bin", Staging::replacement);
  CHECK(failures.empty());
  CHECK(names_in(scratch.path()) == expected);
  // Reading the file the link points at shows it was neither followed nor removed.
  CHECK(read_file(scratch / "linked") == "kept");
  CHECK(read_file(scratch / ".credentials.bin.dir123" / "inside") == "kept");
}

// The read-only leftover must go. The look-alike with no leading dot must stay and still be
// read-only, so the removal made nothing else writable.
TEST_CASE("remove_leftovers removes a read-only leftover too, as unlink does on POSIX") {
  Scratch scratch;
  write_file(scratch / ".credentials.bin.a1B2c3", "an old copy");
  make_read_only(scratch / ".credentials.bin.a1B2c3");
  write_file(scratch / "credentials.bin.a1B2c3", "somebody else's");  // no leading dot
  make_read_only(scratch / "credentials.bin.a1B2c3");

  const auto failures = remove_leftovers(scratch / "credentials.bin", Staging::replacement);
  // The first failure is described only when there is one, since front() on an empty vector is
  // undefined.
  INFO((failures.empty() ? std::string() : describe(failures.front())));
  CHECK(failures.empty());
  CHECK(names_in(scratch.path()) == std::vector<std::string>{"credentials.bin.a1B2c3"});
  CHECK(is_read_only(scratch / "credentials.bin.a1B2c3"));
}

// The hard link gives the protected file a second name that fits the staging pattern.
TEST_CASE("a read-only leftover that is another file's second name leaves that file read-only") {
  Scratch scratch;
  write_file(scratch / "precious", "somebody else's");
  make_read_only(scratch / "precious");
  std::filesystem::create_hard_link(scratch / "precious", scratch / ".credentials.bin.a1B2c3");

  // The result is not checked, because the platforms differ here; only the other name's content
  // and read-only flag must hold.
  remove_leftovers(scratch / "credentials.bin", Staging::replacement);
  // POSIX unlinks the second name; Windows leaves it, as it cannot remove it
  // without making the file writable under both names.
  CHECK(read_file(scratch / "precious") == "somebody else's");
  CHECK(is_read_only(scratch / "precious"));
}

// The leftover's name is built in UTF-8 from the target's own file name, with a six-character
// suffix of letters and digits.
TEST_CASE("remove_leftovers finds the staging files of a target named outside ASCII") {
  Scratch scratch;
  const Path target = scratch / non_ascii_name(".bin");
  std::u8string leftover = u8".";
  leftover.append(target.filename().u8string()).append(u8".x1Y2z3");
  write_file(scratch / Path(leftover), "old copy");
  write_file(target, "document");

  CHECK(remove_leftovers(target, Staging::replacement).empty());
  CHECK(names_in(scratch.path()) == std::vector{text(target.filename())});
}

// Exactly one failure comes back, and it names the directory, not the target.
TEST_CASE("remove_leftovers in a missing directory reports the directory") {
  Scratch scratch;
  const Path directory = scratch / "missing";
  const auto failures = remove_leftovers(directory / "credentials.bin", Staging::replacement);
  REQUIRE(failures.size() == 1);
  INFO(describe(failures[0]));
  CHECK(is_not_found(failures[0]));
  CHECK(failures[0].file == directory);
}

}  // namespace
}  // namespace layer_test
