// The store's lock: exclusion within a process and between processes, the
// wait and its end, and the lock file's identity and privacy.
#include <doctest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <memory>
#include <string_view>

#include "store_files.h"
#include "support.h"

namespace layer_test {
namespace {

using std::chrono::steady_clock;
using vaultkeep::os::FileId;
using vaultkeep::os::lock_exclusively;
using vaultkeep::os::LockFile;
using vaultkeep::os::open_lock_file;
using vaultkeep::os::Wait;

LockFile opened(const Path& path) {
  LockFile file;
  REQUIRE_OK(open_lock_file(path, file));
  return file;
}

Wait take(LockFile& file, std::chrono::milliseconds timeout) {
  Wait outcome = Wait::timed_out;
  REQUIRE_OK(lock_exclusively(file, timeout, never, outcome));
  return outcome;
}

// How long closing `file` takes.
steady_clock::duration closing_time(LockFile& file) {
  const auto start = steady_clock::now();
  file = LockFile();
  return steady_clock::now() - start;
}

// Starts another process that holds the lock at `path` until `ready` (which
// it creates once it holds it) is removed, or for `longest` at most.
std::unique_ptr<Helper> holder_process(const Path& path, const Path& ready,
                                       std::chrono::milliseconds longest) {
  auto other = std::make_unique<Helper>(std::vector<std::string>{
      "--hold-lock", text(path), text(ready), std::to_string(longest.count())});
  const auto give_up = steady_clock::now() + 20s;
  while (!is_there(ready) && steady_clock::now() < give_up) pause_for(10ms);
  REQUIRE(is_there(ready));
  return other;
}

TEST_CASE("the lock excludes every other open of the lock file until it is let go") {
  Scratch scratch;
  const Path path = scratch / ".credentials.lock";
  LockFile holder = opened(path);
  LockFile waiter = opened(path);
  REQUIRE(take(holder, 0ms) == Wait::taken);

  CHECK(take(waiter, 0ms) == Wait::timed_out);
  SUBCASE("a wait that gives up holds nothing, and closes at once; then the holder lets go") {
    CHECK(take(waiter, 200ms) == Wait::timed_out);
    CHECK(closing_time(waiter) < 100ms);
    LockFile third = opened(path);
    CHECK(take(third, 0ms) == Wait::timed_out);
    holder = LockFile();
    // A new open: on POSIX the wait given up may still be queued for the
    // lock a while (and passes it on as soon as it gets it).
    waiter = opened(path);
    CHECK(take(waiter, 10s) == Wait::taken);
  }
  SUBCASE("let go while another waits") {
    Background lets_go([&] {
      pause_for(200ms);
      holder = LockFile();
    });
    CHECK(take(waiter, 10s) == Wait::taken);
  }
  // And the new holder keeps the first one out in turn.
  LockFile again = opened(path);
  CHECK(take(again, 100ms) == Wait::timed_out);
}

TEST_CASE("a wait for the lock asks between short slices whether to stop, and stops when told") {
  Scratch scratch;
  const Path path = scratch / ".credentials.lock";
  LockFile holder = opened(path);
  REQUIRE(take(holder, 0ms) == Wait::taken);
  LockFile waiter = opened(path);

  InterruptProbe probe(5);
  Wait outcome = Wait::taken;
  REQUIRE_OK(lock_exclusively(waiter, 10s, probe.interrupted(), outcome));
  probe.check_stopped_when_told();

  CHECK(outcome == Wait::interrupted);
  // The holder still holds it, and the interrupted waiter holds nothing and
  // closes at once.
  CHECK(closing_time(waiter) < 100ms);
  LockFile third = opened(path);
  CHECK(take(third, 0ms) == Wait::timed_out);
  holder = LockFile();
  CHECK(take(third, 10s) == Wait::taken);
}

TEST_CASE("the lock excludes another process, and passes on when that process ends") {
  Scratch scratch;
  const Path path = scratch / ".credentials.lock";
  const std::string lock = text(path);

  SUBCASE("this process holds it: the other gives up waiting, then gets it") {
    LockFile holder = opened(path);
    REQUIRE(take(holder, 0ms) == Wait::taken);
    CHECK(Helper({"--take-lock", lock, "300"}).wait() == 1);
    holder = LockFile();
    CHECK(Helper({"--take-lock", lock, "5000"}).wait() == 0);
  }
  SUBCASE("the other process holds it and ends without letting go") {
    const auto other = holder_process(path, scratch / "ready", 700ms);
    LockFile waiter = opened(path);
    CHECK(take(waiter, 100ms) == Wait::timed_out);
    CHECK(take(waiter, 20s) == Wait::taken);
    CHECK(other->wait() == 0);
  }
}

TEST_CASE("waits that give up leave no threads or handles behind while the holder holds on") {
  Scratch scratch;
  const Path path = scratch / ".credentials.lock";
  const Path ready = scratch / "ready";
  const auto other = holder_process(path, ready, 60s);
  // POSIX cannot call a blocked flock off: up to 16 waits given up keep their
  // thread and descriptor until the holder lets go. Windows calls its
  // waits off; the slack is for threads of the system's own.
#ifdef _WIN32
  constexpr int lingering = 2;
#else
  constexpr int lingering = 16 + 2;
#endif
  const int threads = thread_count();
  const int handles = handle_count();
  steady_clock::duration slowest_close{};
  for (int i = 0; i < 40; ++i) {
    LockFile waiter = opened(path);
    REQUIRE(take(waiter, 20ms) == Wait::timed_out);
    slowest_close = std::max(slowest_close, closing_time(waiter));
  }
  CHECK(slowest_close < 100ms);
  if (threads < 0) MESSAGE("threads cannot be counted here: not checked");
  if (threads >= 0) CHECK(thread_count() - threads <= lingering);
  if (handles < 0) MESSAGE("open handles cannot be counted here: not checked");
  if (handles >= 0) CHECK(handle_count() - handles <= lingering);
  remove_tree(ready);
  CHECK(other->wait() == 0);
  LockFile after = opened(path);
  CHECK(take(after, 10s) == Wait::taken);
}

#ifdef _WIN32
Path upper_case(const Path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return Path(text);
}
#endif

TEST_CASE("a lock file's identity is the file's, however its path is spelled") {
  Scratch scratch;
  make_directory(scratch / "sub");
  const Path path = scratch / ".credentials.lock";
  const FileId id = opened(path).id();

  std::vector<Path> spellings = {
      scratch / "." / ".credentials.lock",
      scratch / "sub" / ".." / ".credentials.lock",
  };
#ifdef _WIN32
  spellings.push_back(upper_case(path));
  spellings.push_back(Path(path.generic_wstring()));  // forward slashes
#endif
  for (const Path& spelling : spellings) {
    CAPTURE(text(spelling));
    CHECK(opened(spelling).id() == id);
  }
  CHECK_FALSE(opened(scratch / "sub" / ".credentials.lock").id() == id);
}

TEST_CASE("a lock file is private when created and made private again when loosened") {
  for (const bool long_path : {false, true}) {
    Scratch scratch;
    const Path directory = long_path ? long_directory(scratch.path()) : scratch.path();
    const Path path = directory / non_ascii_name(".lock");
    CAPTURE(text(path));
    open_to_everybody(directory);
    {
      LockFile created = opened(path);
      CHECK(privacy_of(path) == private_file_privacy());
      CHECK(take(created, 0ms) == Wait::taken);
    }
    open_to_everybody(path);
    LockFile reopened = opened(path);
    CHECK(privacy_of(path) == private_file_privacy());
  }
}

TEST_CASE("open_lock_file refuses what is not a regular file") {
  Scratch scratch;
  const Path path = scratch / ".credentials.lock";
  int expected = 0;
  bool own_reason = true;  // a message of the layer's, where the system's would mislead
  SUBCASE("a directory: IsADirectoryError, as on POSIX") {
    make_directory(path);
    expected = EISDIR;
    own_reason = vaultkeep::os::private_by_access_list;  // Windows says "access denied"
  }
  SUBCASE("a symbolic link, which is not followed") {
    write_file(scratch / "elsewhere", "");
    if (!make_symbolic_link(scratch / "elsewhere", path)) {
      MESSAGE("no symbolic links for this process: not tried");
      return;
    }
#ifdef _WIN32
    expected = EINVAL;  // a reparse point, not a regular file
#else
    expected = ELOOP;
#endif
  }
  LockFile file;
  const Failure failure = open_lock_file(path, file);
  INFO(describe(failure));
  CHECK(errno_of(failure) == expected);
  CHECK((failure.reason != nullptr) == own_reason);
  CHECK_FALSE(file.is_open());
}

TEST_CASE("open_lock_file refuses a lock file owned by another user") {
  const Path directory = foreign_owned_directory();
  if (directory.empty()) {
    MESSAGE("no file of another user's here (scripts/check-platform-layer makes one as root)");
    return;
  }
  LockFile file;
  const Failure failure = open_lock_file(directory / ".credentials.lock", file);
  INFO(describe(failure));
  CHECK(errno_of(failure) == (vaultkeep::os::private_by_access_list ? EACCES : EPERM));
  REQUIRE(failure.reason != nullptr);
  CHECK(std::string_view(failure.reason) == "owned by another user");
  CHECK_FALSE(file.is_open());
}

}  // namespace
}  // namespace layer_test
