// For tests of the decoder: the full reading on its own, to hold the quick reading to its results.
#pragma once

#include <string_view>

#include "absl/status/status.h"
#include "internal/services/schedule_storage/codec.h"

namespace stage_wall::schedule_storage {

// DecodeSchedule by the full reading alone (the whole file parsed into a tree first), which
// DecodeSchedule falls back on for every file that its quick reading does not take.
absl::Status DecodeScheduleFully(std::string_view bytes, IScheduleSink& sink);

}  // namespace stage_wall::schedule_storage
