#include "internal/gateway/runtime/metadata.h"

namespace stage_wall::gateway::runtime {

std::string CanonicalHeaderKey(std::string_view name) { return std::string(name); }

absl::StatusOr<std::optional<absl::Duration>> ParseGrpcTimeout(std::string_view) {
  return std::nullopt;
}

absl::StatusOr<Metadata> BuildMetadata(const std::vector<Header>&, std::string_view,
                                       std::string_view) {
  return Metadata{};
}

bool IsValidGrpcMetadata(std::string_view, std::string_view) { return false; }

int HTTPStatusFromCode(int) { return 500; }

absl::Status ParseMediaType(std::string_view) { return absl::OkStatus(); }

std::string Quote(std::string_view s) { return std::string(s); }

}  // namespace stage_wall::gateway::runtime
