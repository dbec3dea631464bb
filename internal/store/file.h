// The schedule file on disk: read whole, and replaced whole so that readers never see a partly
// written file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace stage_wall::store {

// Reads the whole file at `path` into `buf`, leaving `padding` spare bytes of capacity after it
// (the JSON parser reads that far), and the modification time of the file it read into
// `*modified` when given. False when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& buf, size_t padding,
                   timespec* modified = nullptr);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a reader opens either
// the old file or the new one, whole. A new file gets 0777 less the umask; a file being replaced
// passes its permission bits on. On failure `path` is untouched and the new file is removed; the
// error names the operation, the path and the system's reason.
absl::Status ReplaceFile(const std::string& path, std::string_view bytes);

}  // namespace stage_wall::store
