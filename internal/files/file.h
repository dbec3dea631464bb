// Files on disk read whole, looked at, and replaced whole and durably so that readers never see a
// partly written file: the schedule file (through the store) and the change journal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace stage_wall::files {

// What the system says of a file.
struct FileStat {
  // Differs whenever the file is replaced or written to: its device, inode, size and times.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  uint64_t bytes = 0;
  absl::Time modified;
  bool regular = false;  // a regular file (not a directory, a device or a pipe)
  Identity identity;
};

// Whether to read the file that has been opened, told what the system says of it.
using ReadIf = absl::FunctionRef<bool(const FileStat&)>;
inline bool ReadAlways(const FileStat& /*file*/) { return true; }

// Reads the whole file at `path` into `buf`, leaving `padding` spare bytes of capacity after it
// (the JSON parser reads that far), and what the system says of the file it read into `*stat`
// when given. When `read_if` says no, nothing is read and `buf` is left empty. On failure the
// error names the operation, the path and the system's reason.
absl::Status ReadWholeFile(const std::string& path, std::string& buf, size_t padding,
                           FileStat* stat = nullptr, ReadIf read_if = ReadAlways);

// What the system says of the file at `path` now, without opening it.
absl::StatusOr<FileStat> StatFile(const std::string& path);

// Writes `bytes` to a new file beside `path`, flushes it to the disk and renames it over `path`,
// so a reader opens either the old file or the new one, whole, also after a crash. A new file gets
// `mode` less the umask; a file being replaced passes its permission bits on. On failure `path` is
// untouched and the new file is removed; the error names the operation, the path and the system's
// reason. Writes of one path must not overlap: the new file has one fixed name beside it.
absl::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0777);

// The directory that holds the file `path` names ("." for a bare name, "/" for "/name"), and the
// file's name in it. The path is cut at its last slash, not cleaned as config::DirOf cleans it:
// that lexical cleaning names the directory to create at start-up, but with a symbolic link on
// the way ("a/link/../f") the system finds the file elsewhere, and a rename or a watch of the
// file happens where the system finds it.
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts SplitPath(std::string_view path);

}  // namespace stage_wall::files
