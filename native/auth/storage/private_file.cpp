/*
 * Writes bytes to a hidden staging file beside the target and renames it over the target, so
 * readers see either the old file or the whole new one. replace_file_privately turns the path and
 * buffer into plain C++ values, builds the staging name, and hands them to write_and_rename with
 * the interpreter lock released. A Failure records the errno and which of the two names to report,
 * and is turned into OSError once the lock is held again.
 */
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vaultkeep {

namespace {

// filename points into strings owned by replace_file_privately, so it stays valid after
// write_and_rename returns.
struct Failure {
  int error = 0;
  const std::string* filename = nullptr;
};

// Short writes continue from where they stopped, and EINTR retries the call.
bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Runs without the interpreter lock: plain system calls on our own buffers.
Failure write_and_rename(std::string& staging, const std::string& target, const char* bytes,
                         size_t size, mode_t mode) {
  // mkstemp fills in the XXXXXX of staging in place, so unlink and error reports use the real
  // name.
  int fd = ::mkstemp(staging.data());
  if (fd < 0) return {errno, &staging};
  Failure failure;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes, size) || ::fsync(fd) != 0) {
    failure = {errno, &staging};
  }
  // A close error is kept only when nothing failed before, so the first errno wins.
  if (::close(fd) != 0 && failure.error == 0) failure = {errno, &staging};
  if (failure.error == 0 && ::rename(staging.c_str(), target.c_str()) != 0) {
    failure = {errno, &target};
  }
  if (failure.error != 0) {
    ::unlink(staging.c_str());
    return failure;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  const std::string::size_type slash = target.rfind('/');
  // "a/b/f" gives "a/b/", and a bare "f" gives ".".
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

bool replace_file_privately(frame::Borrowed path, frame::Borrowed data, mode_t mode) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return false;
  frame::Ref target_bytes = frame::Ref::steal(encoded);
  const std::string target(PyBytes_AS_STRING(encoded),
                           static_cast<size_t>(PyBytes_GET_SIZE(encoded)));

  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return false;

  const std::string::size_type slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // "/x/creds" gives "/x/.creds.XXXXXX": the same directory, so the rename stays on one file
  // system.
  std::string staging = prefix + "." + name + ".XXXXXX";

  Failure failure;
  Py_BEGIN_ALLOW_THREADS failure = write_and_rename(
      staging, target, static_cast<const char*>(view.buf), static_cast<size_t>(view.len), mode);
  Py_END_ALLOW_THREADS PyBuffer_Release(&view);

  if (failure.error == 0) return true;
  frame::Ref filename = frame::Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
      failure.filename->data(), static_cast<Py_ssize_t>(failure.filename->size())));
  if (!filename) return false;
  // errno is set only now because decoding the filename may change it.
  errno = failure.error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
  return false;
}

}  // namespace vaultkeep
