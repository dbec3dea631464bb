// The process's one logger: every line on standard error starts with the local date and time
// ("2025/03/08 14:05:09 "). Lines are written with a single write so that tasks never interleave.
//
//   logging::Printf("save story to: %s", path);
#pragma once

#include <string_view>

#include "absl/strings/str_format.h"

namespace stage_wall::logging {

// Writes the prefix, `text` and a line break (unless `text` already ends with one).
void Print(std::string_view text);

// The gRPC platform's logger: the prefix, "ERROR: " and `text`. The gateway's diagnostics use it.
void Error(std::string_view text);

template <typename... Args>
void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Print(absl::StrFormat(format, args...));
}

template <typename... Args>
void Errorf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Error(absl::StrFormat(format, args...));
}

// Routes gRPC's own log output through this logger (error level and above, unless
// GRPC_VERBOSITY asks for more), each message on one line: printable text as it is (cut past
// 4 KiB with "... (N bytes in all)"), anything else quoted as text::Quote does and cut the same
// way. Call once at start-up, before any gRPC object exists.
void RouteGrpcLogs();

}  // namespace stage_wall::logging
