// The process's own figures for the metrics page, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace stage_wall::metrics {

struct ProcessFacts {
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> open_fds;
  std::optional<uint64_t> max_fds;
  std::optional<double> start_time_seconds;  // Unix time
};

ProcessFacts ReadProcess();

}  // namespace stage_wall::metrics
