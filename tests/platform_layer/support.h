// What the platform layer's tests share: scratch directories, plain file
// helpers that do not go through the layer, a second process of this
// program, and how private a file is, read back from the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store_files.h"

namespace layer_test {

using vaultkeep::os::Failure;
using vaultkeep::os::Path;
using namespace std::chrono_literals;

// A new empty directory under the system's temporary directory, removed with
// everything in it when the test is done.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const Path& path() const { return path_; }
  Path operator/(const Path& name) const { return path_ / name; }

 private:
  Path path_;
};

// A directory inside `base`, created with its parents, whose path is longer
// than the 260 characters Windows allows by default.
Path long_directory(const Path& base);

// A name outside ASCII (Chinese and accented Latin letters).
Path non_ascii_name(std::string_view suffix);

// UTF-8 text of a path, for messages.
std::string text(const Path& path);

std::span<const std::byte> bytes(std::string_view text);

// These fail the running test when the system refuses.
void make_directory(const Path& path);
void write_file(const Path& path, std::string_view content);
std::string read_file(const Path& path);
bool is_there(const Path& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const Path& directory);
void remove_tree(const Path& path);
// Renames `from` to `to`, which must not exist; `from` may be open, sharing
// deletion.
void move_file(const Path& from, const Path& to);
// A symbolic link at `link` to `target`; false where the system offers none
// to this process.
bool make_symbolic_link(const Path& target, const Path& link);

// Describes how private the file or directory at `path` is: on POSIX its mode
// bits; on Windows the entries of its access list, sorted.
std::string privacy_of(const Path& path);
// What privacy_of gives for a file or a directory made private by the layer.
std::string private_file_privacy();
std::string private_directory_privacy();
// Opens `path` to everybody (on Windows: an inheritable entry for Everyone;
// on POSIX: mode 0777).
void open_to_everybody(const Path& path);
// Makes the file at `path` read-only (the attribute on Windows; mode 0444 on
// POSIX).
void make_read_only(const Path& path);
// Whether the file at `path` is read-only (as make_read_only leaves it).
bool is_read_only(const Path& path);

// A directory owned by another user, holding a lock file ".credentials.lock"
// of that user's, which scripts/check-platform-layer makes when it can (as
// root) and names in LAYER_TEST_FOREIGN_DIR; empty when there is none.
Path foreign_owned_directory();

#ifdef _WIN32
// The SIDs, as text, of the user of this process and of the owner that its
// new files get by default.
std::string current_user_sid();
std::string default_owner_sid();
#endif

// Text of a failure, for messages.
std::string describe(const Failure& failure);

// Whether `failure` carries the system's code for "no such file" (ENOENT, or
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
bool is_not_found(const Failure& failure);
// ... for "already exists" (EEXIST, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS).
bool is_already_there(const Failure& failure);

// The errno of the OSError that Python makes of `failure`, and so its class
// (EISDIR: IsADirectoryError, ...): on POSIX its code; on Windows its own
// errno_code, else the errno Python derives from the Win32 codes these tests
// meet; -1 for any other.
int errno_of(const Failure& failure);

// Whether this runs under Wine, which does not emulate everything it is used
// for here; each test says what it leaves out then.
bool under_wine();

// Sleeps for `time`.
void pause_for(std::chrono::milliseconds time);

// The `interrupted` of a wait that is never told to stop.
inline bool never() { return false; }

// Stands in for the check of signals that the layer makes between slices of a
// wait: says to stop the `stop_at`th time it is asked, and records when it
// was asked. Made right before the layer's call, which it must outlive.
class InterruptProbe {
 public:
  explicit InterruptProbe(int stop_at);

  // What to hand to the layer as `interrupted`.
  std::function<bool()> interrupted();

  // Checks, right after the layer's call returned, that it asked `stop_at`
  // times, about every interrupt_check_interval, and stopped once told to.
  void check_stopped_when_told() const;

 private:
  int stop_at_;
  int asked_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_silence_{};
};

// How many threads, and how many open handles (file descriptors on POSIX),
// this process has; -1 where that cannot be told.
int thread_count();
int handle_count();

// Runs `work` on a thread of its own; the destructor waits for it. `work`
// makes no test assertions: those belong to the test's own thread.
class Background {
 public:
  explicit Background(std::function<void()> work);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  struct Thread;

 private:
  std::unique_ptr<Thread> thread_;
};

// The file at `path` held open for reading by something outside the store (on
// Windows with or without FILE_SHARE_DELETE, as a scanner or Python's own
// open() would), until closed or destroyed.
class Reader {
 public:
  Reader(const Path& path, bool shares_deletion);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool is_open() const;
  // Everything in the file from its start; no test assertions, so that a
  // background thread may call it.
  std::string read_all();
  void close();

 private:
  std::intptr_t handle_;
};

// This test program started again with `arguments` (see main.cpp), as a
// second process.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& arguments);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Waits for the process to end; its exit code.
  int wait();

  struct Process;

 private:
  std::unique_ptr<Process> process_;
};

// Where main() keeps the program's own path, for Helper.
extern std::string program;

}  // namespace layer_test

// Requires that a layer call succeeded, showing its failure otherwise.
#define REQUIRE_OK(call)                                 \
  do {                                                   \
    const ::layer_test::Failure layer_failure_ = (call); \
    INFO(::layer_test::describe(layer_failure_));        \
    REQUIRE(layer_failure_.code == 0);                   \
  } while (false)
