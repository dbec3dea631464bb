#include "internal/files/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"

namespace stage_wall::files {

namespace {

absl::Status Errno(std::string_view op, std::string_view path) {
  return absl::ErrnoToStatus(errno, absl::StrFormat("%s %s", op, path));
}

FileStat StatOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStat{
      .bytes = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size),
      .modified = absl::TimeFromTimespec(st.st_mtim),
      .regular = S_ISREG(st.st_mode),
      .identity = {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)},
  };
}

}  // namespace

absl::Status ReadWholeFile(const std::string& path, std::string& buf, size_t padding,
                           FileStat* stat, ReadIf read_if) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  struct stat st {};  // left zero when fstat fails: not a regular file
  ::fstat(fd, &st);
  const FileStat file = StatOf(st);
  const bool regular = file.regular;
  if (stat) *stat = file;
  if (!read_if(file)) {
    ::close(fd);
    buf.clear();
    return absl::OkStatus();
  }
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
      absl::Status status = Errno("read", path);
      ::close(fd);
      return status;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (regular && size >= hint && static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  buf.resize(size);
  buf.reserve(size + padding);
  return absl::OkStatus();
}

absl::StatusOr<FileStat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
  return StatOf(st);
}

PathParts SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

// Writes of one path never overlap, so the new file has one fixed name: a write cut off by a crash
// leaves at most that one file behind, and the next write replaces it.
absl::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp";
  // A leftover of a crashed save, if any: start from a fresh file. When one is there and cannot be
  // removed (a directory made read-only since), the reason it cannot is the save's reason.
  const int unlink_errno = ::unlink(tmp.c_str()) == 0 ? 0 : errno;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
  // here is not reported as a failed write.
  const std::string dir = SplitPath(path).dir;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return absl::OkStatus();
}

}  // namespace stage_wall::files
