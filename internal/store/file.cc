#include "internal/store/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"

namespace stage_wall::store {

bool ReadWholeFile(const std::string& path, std::string& buf, size_t padding, timespec* modified) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (modified) *modified = st.st_mtim;
  const size_t hint = regular ? static_cast<size_t>(st.st_size) : 4096;
  // Room for more than the file holds: a regular file read short of the buffer has been read to
  // its end (saves are renames, so a file never grows under a reader), which saves the system
  // call that would report the end. Anything else is read until a read returns nothing.
  buf.resize(hint + padding);
  size_t size = 0;
  for (;;) {
    if (size == buf.size()) buf.resize(buf.size() * 2);
    const size_t want = buf.size() - size;
    ssize_t n = ::read(fd, buf.data() + size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (regular && size >= hint && static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  buf.resize(size);
  buf.reserve(size + padding);
  return true;
}

namespace {

absl::Status Errno(std::string_view op, std::string_view path) {
  return absl::ErrnoToStatus(errno, absl::StrFormat("%s %s", op, path));
}

}  // namespace

// Saves of one path never overlap (the import task is the only writer, and a second process cannot
// start beside the first), so the new file has one fixed name: a save cut off by a crash leaves at
// most that one file behind, and the next save replaces it.
absl::Status ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  // A leftover of a crashed save, if any: start from a fresh file. When one is there and cannot be
  // removed (a directory made read-only since), the reason it cannot is the save's reason.
  const int unlink_errno = ::unlink(tmp.c_str()) == 0 ? 0 : errno;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) {
    if (errno == EEXIST && unlink_errno != 0) errno = unlink_errno;
    return Errno("open", tmp);
  }
  auto fail = [&](std::string_view op) {
    absl::Status status = Errno(op, tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return status;
  };

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail("chmod");
  }
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    absl::Status status = Errno("rename", absl::StrFormat("%s %s", tmp, path));
    ::unlink(tmp.c_str());
    return status;
  }

  // Make the rename itself durable. It has taken effect for every reader already, so a failure
  // here is not reported as a failed save.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return absl::OkStatus();
}

}  // namespace stage_wall::store
