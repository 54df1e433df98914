// The tests' helpers on POSIX systems.
#include <doctest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include "support.h"

extern char** environ;

namespace layer_test {

namespace {

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

void make_directory(const Path& path) {
  INFO(text(path));
  // Fails the test on any error, including a directory that is already there (EEXIST).
  REQUIRE(::mkdir(path.c_str(), 0755) == 0);
}

void write_file(const Path& path, std::string_view content) {
  INFO(text(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  REQUIRE(fd >= 0);
  // A single write: a short write counts as a failure and is not continued.
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  // The descriptor is closed before REQUIRE, because a failed REQUIRE leaves the function by
  // throwing.
  REQUIRE(written);
}

std::string read_file(const Path& path) {
  INFO(text(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  REQUIRE(fd >= 0);
  std::string content;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, got);
  ::close(fd);
  // read returns 0 at end of file and -1 on error, so only a clean end passes.
  REQUIRE(got == 0);
  return content;
}

bool is_there(const Path& path) {
  struct stat status;
  // lstat, so a dangling symbolic link still counts as there.
  return ::lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> names_in(const Path& directory) {
  std::vector<std::string> names;
  // directory_iterator already leaves out "." and "..", and it throws on an unreadable directory.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void remove_tree(const Path& path) {
  std::error_code ignored;
  // Errors are ignored so that ~Scratch never throws; whatever cannot be removed stays behind.
  std::filesystem::remove_all(path, ignored);
}

void move_file(const Path& from, const Path& to) {
  INFO(text(from));
  REQUIRE(::rename(from.c_str(), to.c_str()) == 0);
}

bool make_symbolic_link(const Path& target, const Path& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::string privacy_of(const Path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return "unreadable: " + error_text(errno);
  char mode[16];
  // The setuid, setgid and sticky bits are kept with the permissions, so a private file reads
  // "mode 0600, own", as private_file_privacy expects. Ownership is compared with the effective
  // user.
  std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string(mode) + (status.st_uid == ::geteuid() ? ", own" : ", another user's");
}

std::string private_file_privacy() { return "mode 0600, own"; }
std::string private_directory_privacy() { return "mode 0700, own"; }

void open_to_everybody(const Path& path) { REQUIRE(::chmod(path.c_str(), 0777) == 0); }

void make_read_only(const Path& path) { REQUIRE(::chmod(path.c_str(), 0444) == 0); }

bool is_read_only(const Path& path) {
  struct stat status;
  // Only permission bits of exactly 0444 count, so any write or execute bit makes the file not
  // read-only.
  return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0444;
}

bool is_not_found(const Failure& failure) { return failure.code == ENOENT; }
bool is_already_there(const Failure& failure) { return failure.code == EEXIST; }

// On POSIX these helpers treat the layer's code as an errno value, as is_not_found does.
int errno_of(const Failure& failure) { return failure.code; }

bool under_wine() { return false; }

void pause_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

namespace {

// The entries of a directory of /proc/self; -1 without /proc.
int entries_of(const char* directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return -1;
  return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

}  // namespace

int thread_count() { return entries_of("/proc/self/task"); }
int handle_count() { return entries_of("/proc/self/fd"); }

struct Background::Thread {
  std::thread thread;
};

Background::Background(std::function<void()> work)
    : thread_(new Thread{std::thread(std::move(work))}) {}

// join blocks the destroying thread until `work` returns, so a `work` that never ends hangs the
// test.
Background::~Background() { thread_->thread.join(); }

Reader::Reader(const Path& path, bool /*shares_deletion*/)
    : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  INFO(text(path));
  // open gives -1 on failure, which is_open and close treat as closed. shares_deletion has no
  // POSIX counterpart: renaming or unlinking a file does not depend on its open descriptors.
  REQUIRE(handle_ >= 0);
}

Reader::~Reader() { close(); }

bool Reader::is_open() const { return handle_ >= 0; }

std::string Reader::read_all() {
  std::string content;
  char buffer[4096];
  ssize_t got = 0;
  // pread at the length read so far reads from the start and never moves the descriptor's offset,
  // so each call sees the whole file. The loop ends at end of file or on error and returns what it
  // has.
  while ((got = ::pread(static_cast<int>(handle_), buffer, sizeof buffer,
                        static_cast<off_t>(content.size()))) > 0) {
    content.append(buffer, got);
  }
  return content;
}

void Reader::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Set to -1 so that close followed by the destructor closes only once.
  handle_ = -1;
}

struct Helper::Process {
  pid_t pid = -1;
};

Helper::Helper(const std::vector<std::string>& arguments) : process_(new Process) {
  std::vector<char*> argv;
  // argv[0] is the path that main stored; posix_spawn does not search PATH, so this path is used
  // exactly as given.
  argv.push_back(program.data());
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int error =
      ::posix_spawn(&process_->pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  INFO(error_text(error));
  // posix_spawn returns its error instead of setting errno.
  REQUIRE(error == 0);
}

Helper::~Helper() {
  // A helper never waited for is reaped here. wait sets pid to -1, so this runs at most once.
  if (process_->pid > 0) wait();
}

int Helper::wait() {
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  process_->pid = -1;
  // A helper ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace layer_test
