// IDateParser turns a sheet's date cell ("15 марта") into a local-midnight date-time.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "internal/models/date_time.h"

namespace stage_wall::dates {

class IDateParser {
 public:
  virtual ~IDateParser() = default;
  // On failure the error carries one of the parser's Russian messages.
  virtual absl::StatusOr<models::DateTime> Parse(std::string_view date) const = 0;
};

}  // namespace stage_wall::dates
