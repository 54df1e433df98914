// The store's system calls on POSIX systems (Linux, macOS).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "store_files.h"

namespace vaultkeep::os {

namespace {

using std::chrono::steady_clock;

constexpr const char* not_regular_reason = "not a regular file";

Failure system_failure(int code) { return Failure{code, nullptr, {}}; }
Failure last_failure() { return system_failure(errno); }

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

FileId id_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

Path directory_of(const Path& path) {
  Path directory = path.parent_path();
  return directory.empty() ? Path(".") : directory;
}

bool write_all(int fd, const std::byte* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Flushes a file's data to the disk itself: on macOS fsync stops at the
// drive's cache, F_FULLFSYNC goes through it (and falls back to fsync where
// the file system refuses it).
int flush_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Gives the new file open as `fd` its `mode` (whatever the umask), writes
// `data` to it, flushes it to the disk and closes it: 0, or the errno of the
// first step that failed.
int fill_privately_and_close(int fd, std::span<const std::byte> data, unsigned mode) {
  int error = 0;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !write_all(fd, data.data(), data.size()) ||
      flush_to_disk(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// ---- descriptors a fork must not hand on ---------------------------------------------

// Each waiting thread holds a descriptor and a thread until its flock
// returns, even after its caller gave up (a holder that never lets go, retried
// against): their number is bounded, and beyond it waits poll instead. A
// forked child has none of its parent's waiting threads.
constexpr int max_waiting_threads = 16;
std::atomic<int> waiting_threads{0};

// The lock descriptors open in this process. flock locks belong to the open
// file, which a forked child's copy of a descriptor shares: a child living on
// with a copy would keep the parent's lock for as long as it lives. So the
// child closes every copy at once, and the generation tells the LockFile
// objects it inherited that they hold nothing.
//
// The mutex is held across fork(), so that no descriptor is ever opened or
// closed without the registry knowing. The child handler allocates nothing.
struct ForkRegistry {
  std::mutex mutex;
  std::vector<int> descriptors;
  std::atomic<std::uint64_t> generation{0};
};

ForkRegistry& fork_registry();

void before_fork() { fork_registry().mutex.lock(); }
void after_fork_in_parent() { fork_registry().mutex.unlock(); }
void after_fork_in_child() {
  ForkRegistry& registry = fork_registry();
  for (const int fd : registry.descriptors) ::close(fd);
  registry.descriptors.clear();
  registry.generation.fetch_add(1);
  waiting_threads.store(0);
  registry.mutex.unlock();
}

// Never destroyed: a fork may come while the process exits.
ForkRegistry& fork_registry() {
  static ForkRegistry* const registry = [] {
    auto* created = new ForkRegistry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return created;
  }();
  return *registry;
}

std::uint64_t current_generation() { return fork_registry().generation.load(); }

// Closes a registered descriptor, unless a fork closed it already (then its
// number may belong to another file now).
void close_registered(int fd, std::uint64_t generation) {
  ForkRegistry& registry = fork_registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  if (generation != registry.generation.load()) return;
  auto& open = registry.descriptors;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  ::close(fd);
}

// ---- the lock wait -----------------------------------------------------------------------

// One wait for the lock, run by a thread of its own on its own descriptor of
// the lock file's open file (a flock lock taken through it is the open file's,
// so the waiting caller holds it too). The kernel queues blocked flock calls
// and wakes them as the lock is let go, which serves waiters about in turn;
// polling with LOCK_NB would leave a waiter behind a writer in a loop.
struct Waiter {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // the thread's flock returned
  bool abandoned = false;  // the caller stopped waiting
  int error = 0;
  int fd = -1;
  std::uint64_t generation = 0;
};

void wait_in_kernel(const std::shared_ptr<Waiter>& waiter) {
  int result = 0;
  do {
    result = ::flock(waiter->fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  std::lock_guard<std::mutex> hold(waiter->mutex);
  // Nobody wants the lock any more: let it go at once.
  if (waiter->abandoned && error == 0) ::flock(waiter->fd, LOCK_UN);
  // Closed before the caller learns of it, so that the caller's descriptor is
  // all that holds the lock when it lets go.
  close_registered(waiter->fd, waiter->generation);
  waiter->error = error;
  waiter->done = true;
  waiter->finished.notify_all();
  waiting_threads.fetch_sub(1);
}

// A descriptor of the same open file, registered; -1 with errno on failure.
int duplicate_registered(int fd, std::uint64_t& generation) {
  ForkRegistry& registry = fork_registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  registry.descriptors.reserve(registry.descriptors.size() + 1);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) registry.descriptors.push_back(copy);
  generation = registry.generation.load();
  return copy;
}

// The fallback where no waiting thread can be had: tries again in short pauses.
Failure poll_for_lock(const LockFile& file, std::chrono::milliseconds timeout,
                      const std::function<bool()>& interrupted, Wait& outcome) {
  const int fd = descriptor(file.handle());
  const steady_clock::time_point start = steady_clock::now();
  steady_clock::time_point asked = start;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      outcome = Wait::taken;
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_failure();
    const steady_clock::time_point now = steady_clock::now();
    if (now - start >= timeout) {
      outcome = Wait::timed_out;
      return {};
    }
    if (now - asked >= interrupt_check_interval) {
      asked = now;
      const bool stop = interrupted();
      if (file.lost_to_fork() || stop) {
        outcome = file.lost_to_fork() ? Wait::lost_to_fork : Wait::interrupted;
        return {};
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{32});
  }
}

bool is_staging_name(std::string_view entry, std::string_view name, Staging kind) {
  // "." + name + "." + a suffix of `length` characters of `alphabet` + `ending`
  const std::size_t length = kind == Staging::replacement ? 6 : 16;
  const std::string_view ending = kind == Staging::replacement ? "" : ".new";
  const std::size_t prefix = name.size() + 2;
  if (entry.size() != prefix + length + ending.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.') {
    return false;
  }
  if (entry.substr(prefix + length) != ending) return false;
  for (const char c : entry.substr(prefix, length)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool alnum = hex || (c >= 'g' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(kind == Staging::replacement ? alnum : hex)) return false;
  }
  return true;
}

// Whether `path` names the file open as `fd`: false once the name is gone or
// holds another file.
Failure names_descriptor(const Path& path, int fd, bool follow, bool& same) {
  struct stat named;
  struct stat open;
  if ((follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return last_failure();
    same = false;
    return {};
  }
  if (::fstat(fd, &open) != 0) return last_failure();
  same = id_of(named) == id_of(open);
  return {};
}

}  // namespace

// ---- File ----------------------------------------------------------------------------

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(descriptor(handle_));
    handle_ = std::exchange(other.handle_, closed);
  }
  return *this;
}

File::~File() {
  if (is_open()) ::close(descriptor(handle_));
}

// ---- reading -------------------------------------------------------------------------

Failure read_regular_file(const Path& path, std::size_t limit, File& file, std::string& content) {
  // O_NONBLOCK: a FIFO put in the file's place would block the open until a
  // writer came. It changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  File opened(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) return last_failure();
  if (S_ISDIR(status.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(status.st_mode)) return Failure{EINVAL, not_regular_reason, {}};
  if (static_cast<std::uint64_t>(status.st_size) > limit) return system_failure(EFBIG);

  // The size may change while it is read: read to the end, but never past the limit.
  const std::size_t cap = limit + 1;
  content.assign(std::min(static_cast<std::size_t>(status.st_size) + 1, cap), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size == cap) return system_failure(EFBIG);
      content.resize(std::min(cap, size * 2));
    }
    const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  content.resize(size);
  file = std::move(opened);
  return {};
}

Failure open_for_identity(const Path& path, File& file) {
#ifdef O_PATH
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  if (fd < 0) return last_failure();
  file = File(fd);
  return {};
}

Failure names_open_file(const Path& path, const File& file, bool& same) {
  return names_descriptor(path, descriptor(file.handle()), true, same);
}

// ---- replacing a private file --------------------------------------------------------

// A rename replaces a file whoever holds it open: nothing to be patient about.
Failure replace_privately(const Path& target, std::span<const std::byte> data, unsigned mode,
                          std::chrono::milliseconds /*patience*/,
                          const std::function<bool()>& /*interrupted*/) {
  std::string name = ".";
  name.append(target.filename().string()).append(".XXXXXX");
  std::string staging = (directory_of(target) / name).string();
  const int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return last_failure();
  int error = fill_privately_and_close(fd, data, mode);
  if (error == 0 && ::rename(staging.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(staging.c_str());
    return system_failure(error);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  sync_directory_of(target);
  return {};
}

Failure create_privately(const Path& path, std::span<const std::byte> data, unsigned mode) {
  // O_EXCL refuses whatever is at the name, a symbolic link included.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return last_failure();
  const int error = fill_privately_and_close(fd, data, mode);
  if (error != 0) ::unlink(path.c_str());
  return system_failure(error);
}

std::vector<Failure> remove_leftovers(const Path& target, Staging kind) {
  std::vector<Failure> failures;
  const Path directory = directory_of(target);
  const std::string name = target.filename().string();
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
  if (listing == nullptr) {
    const int error = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    failures.push_back(Failure{error, nullptr, directory});
    return failures;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) failures.push_back(Failure{errno, nullptr, directory});
      break;
    }
    if (!is_staging_name(entry->d_name, name, kind)) continue;
    // Only regular files: a directory or link of such a name is somebody
    // else's, and so is anything that is gone by now.
    struct stat status;
    int error = 0;
    if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
    } else if (S_ISREG(status.st_mode) && ::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      error = errno;
    }
    if (error != 0 && error != ENOENT) {
      failures.push_back(Failure{error, nullptr, directory / entry->d_name});
    }
  }
  ::closedir(listing);
  return failures;
}

Failure sync_directory_of(const Path& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  const int error = flush_to_disk(fd) == 0 ? 0 : errno;
  ::close(fd);
  return system_failure(error);
}

// ---- the store directory ---------------------------------------------------------------

bool is_directory(const Path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The store sets the directory's mode through Python (Path.chmod).
Failure make_directory_private(const Path& /*directory*/) { return {}; }

// ---- the lock ------------------------------------------------------------------------

bool LockFile::lost_to_fork() const { return generation_ != current_generation(); }

void LockFile::close() {
  if (!is_open()) return;
  const int fd = descriptor(std::exchange(handle_, File::closed));
  // Let go of the lock first: the open file may outlive this descriptor for
  // a moment (a waiting thread's copy).
  if (!lost_to_fork()) ::flock(fd, LOCK_UN);
  close_registered(fd, generation_);
}

Failure open_lock_file(const Path& path, LockFile& out) {
  ForkRegistry& registry = fork_registry();
  std::unique_lock<std::mutex> hold(registry.mutex);
  registry.descriptors.reserve(registry.descriptors.size() + 1);
  // Never through a symbolic link, never as a controlling terminal, never
  // blocking (a FIFO in its place would wait for a writer).
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    hold.unlock();
    struct stat status;
    if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return Failure{ELOOP, "a symbolic link, not the lock file", {}};
    }
    return system_failure(error);
  }
  struct stat status;
  Failure refused;
  if (::fstat(fd, &status) != 0) {
    refused = last_failure();
  } else if (!S_ISREG(status.st_mode)) {
    refused = Failure{EINVAL, not_regular_reason, {}};
  } else if (status.st_uid != ::geteuid()) {
    refused = Failure{EPERM, "owned by another user", {}};
  } else if ((status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    refused = last_failure();
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  registry.descriptors.push_back(fd);
  out = LockFile();
  out.handle_ = fd;
  out.id_ = id_of(status);
  out.generation_ = registry.generation.load();
  return {};
}

Failure names_lock_file(const Path& path, const LockFile& file, bool& same) {
  return names_descriptor(path, descriptor(file.handle()), false, same);
}

Failure lock_exclusively(LockFile& file, std::chrono::milliseconds timeout,
                         const std::function<bool()>& interrupted, Wait& outcome) {
  const int fd = descriptor(file.handle());
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      outcome = Wait::taken;
      return {};
    }
    if (errno != EINTR) break;
  }
  if (errno != EWOULDBLOCK) return last_failure();
  if (timeout <= std::chrono::milliseconds::zero()) {
    outcome = Wait::timed_out;
    return {};
  }

  if (waiting_threads.fetch_add(1) >= max_waiting_threads) {
    waiting_threads.fetch_sub(1);
    return poll_for_lock(file, timeout, interrupted, outcome);
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->fd = duplicate_registered(fd, waiter->generation);
  if (waiter->fd < 0) {
    waiting_threads.fetch_sub(1);
    return last_failure();
  }
  try {
    std::thread(wait_in_kernel, waiter).detach();
  } catch (const std::system_error&) {
    waiting_threads.fetch_sub(1);
    close_registered(waiter->fd, waiter->generation);
    return poll_for_lock(file, timeout, interrupted, outcome);
  }

  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  std::unique_lock<std::mutex> hold(waiter->mutex);
  for (;;) {
    if (waiter->done) {
      if (waiter->error != 0) return system_failure(waiter->error);
      outcome = Wait::taken;
      return {};
    }
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) {
      outcome = Wait::timed_out;
      break;
    }
    const steady_clock::duration left = deadline - now;
    waiter->finished.wait_for(hold,
                              std::min<steady_clock::duration>(interrupt_check_interval, left));
    if (waiter->done) continue;
    hold.unlock();
    const bool stop = interrupted();
    if (file.lost_to_fork()) {
      // A signal handler forked, and this is the child: the waiting thread
      // stayed with the parent, and so may the state it guards.
      outcome = Wait::lost_to_fork;
      return {};
    }
    hold.lock();
    if (stop) {
      // Had the thread taken the lock meanwhile, the caller lets go of it
      // when it closes `file`.
      outcome = Wait::interrupted;
      break;
    }
  }
  // A waiting thread cannot be called back from flock: it gives the lock up
  // as soon as it gets it.
  waiter->abandoned = true;
  return {};
}

}  // namespace vaultkeep::os
