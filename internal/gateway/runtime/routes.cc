#include "internal/gateway/runtime/routes.h"

namespace stage_wall::gateway::runtime {

absl::StatusOr<Route> RouteFor(const google::protobuf::MethodDescriptor*) {
  return absl::UnimplementedError("not yet");
}

absl::StatusOr<std::vector<Route>> RoutesFor(const google::protobuf::ServiceDescriptor&) {
  return absl::UnimplementedError("not yet");
}

absl::StatusOr<std::string> DecodePath(std::string_view target) { return std::string(target); }

std::vector<std::string_view> SplitPath(std::string_view) { return {}; }

Dispatch DispatchRequest(const std::vector<Route>&, const DispatchInput&) {
  return {.status = absl::NotFoundError("Not Found")};
}

}  // namespace stage_wall::gateway::runtime
