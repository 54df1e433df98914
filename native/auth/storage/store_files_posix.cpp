// The store's system calls on POSIX systems (Linux, macOS).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "store_files.h"

namespace vaultkeep::os {

namespace {

using frame::Borrowed;
using frame::Ref;

// New files are named ".<name>.XXXXXX" beside their target, the X's filled by
// mkstemp from letters and digits.
constexpr std::string_view staging_suffix = ".XXXXXX";

// The file-system bytes of a path-like object.
bool fs_path(Borrowed path, std::string& out) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return false;
  Ref owner = Ref::steal(encoded);
  out.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  return true;
}

struct Split {
  std::string directory;  // "." or the directory, without the final slash
  std::string name;
};

Split split(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// OSError for `error`, naming `path` as the standard library's file calls do:
// by its os.fspath() text.
bool raise_os_error(int error, Borrowed path) {
  Ref filename = Ref::steal(PyOS_FSPath(path));
  if (!filename) return false;
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
  return false;
}

bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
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

// Runs without the interpreter lock: plain system calls on our own buffers.
// Returns 0 or the errno of the first failure.
int write_and_rename(std::string& staging, const std::string& target, const char* bytes,
                     size_t size, mode_t mode) {
  const int fd = ::mkstemp(staging.data());
  if (fd < 0) return errno;
  int error = 0;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes, size) || flush_to_disk(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(staging.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(staging.c_str());
    return error;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  const int dir_fd = ::open(split(target).directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    flush_to_disk(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

bool is_staging_name(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + staging_suffix.size() - 1) return false;
  if (entry.substr(0, prefix.size()) != prefix) return false;
  for (char c : entry.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

bool replace_file_privately(Borrowed path, Borrowed data, int mode) {
  std::string target;
  if (!fs_path(path, target)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return false;

  const Split parts = split(target);
  std::string staging = parts.directory + "/." + parts.name + std::string(staging_suffix);
  int error = 0;
  Py_BEGIN_ALLOW_THREADS error =
      write_and_rename(staging, target, static_cast<const char*>(view.buf),
                       static_cast<size_t>(view.len), static_cast<mode_t>(mode));
  Py_END_ALLOW_THREADS PyBuffer_Release(&view);
  // The error names the file the caller asked for, not our new file.
  return error == 0 || raise_os_error(error, path);
}

bool remove_replacement_leftovers(Borrowed path) {
  std::string target;
  if (!fs_path(path, target)) return false;
  const Split parts = split(target);
  // Only names mkstemp could have made for this target: ".<name>." and six
  // letters or digits.
  const std::string prefix = "." + parts.name + ".";

  int error = 0;
  Py_BEGIN_ALLOW_THREADS DIR* directory = ::opendir(parts.directory.c_str());
  if (directory == nullptr) {
    error = errno;
  } else {
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (!is_staging_name(entry->d_name, prefix)) continue;
      const std::string leftover = parts.directory + "/" + entry->d_name;
      if (::unlink(leftover.c_str()) != 0 && errno != ENOENT && error == 0) error = errno;
      errno = 0;
    }
    if (errno != 0 && error == 0) error = errno;
    ::closedir(directory);
  }
  Py_END_ALLOW_THREADS;
  return error == 0 || raise_os_error(error, path);
}

LockFile open_lock_file(Borrowed path) {
  std::string name;
  if (!fs_path(path, name)) return no_lock_file;
  int fd = -1;
  int error = 0;
  Py_BEGIN_ALLOW_THREADS fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Ours: private whatever the umask.
    if (::fchmod(fd, 0600) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  } else if (errno == EEXIST) {
    fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) error = errno;
  } else {
    error = errno;
  }
  Py_END_ALLOW_THREADS;
  if (fd < 0) {
    raise_os_error(error, path);
    return no_lock_file;
  }
  return fd;
}

int lock_exclusively(LockFile file, Borrowed path, int timeout_ms) {
  const int fd = static_cast<int>(file);
  int error = 0;
  bool taken = false;
  Py_BEGIN_ALLOW_THREADS
      // flock locks belong to the open file, so a second open of the same
      // file by another thread of this process waits like another process.
      int waited_ms = 0;
  int pause_ms = 1;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      taken = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    if (waited_ms >= timeout_ms) break;
    ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
    waited_ms += pause_ms;
    pause_ms = pause_ms < 32 ? pause_ms * 2 : 32;
  }
  Py_END_ALLOW_THREADS;
  if (taken) return 1;
  if (error != 0) {
    raise_os_error(error, path);
    return -1;
  }
  return 0;
}

void close_lock_file(LockFile file) {
  if (file == no_lock_file) return;
  // Closing the last descriptor of the open file releases its lock.
  ::close(static_cast<int>(file));
}

}  // namespace vaultkeep::os
