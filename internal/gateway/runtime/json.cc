#include "internal/gateway/runtime/json.h"

namespace stage_wall::gateway::runtime {

absl::StatusOr<std::string> Marshal(const google::protobuf::Message& m) {
  std::string out;
  absl::Status s = MarshalTo(m, &out);
  if (!s.ok()) return s;
  return out;
}

absl::Status MarshalTo(const google::protobuf::Message&, std::string*) {
  return absl::UnimplementedError("not yet");
}

void AppendJsonString(std::string_view, std::string*) {}

}  // namespace stage_wall::gateway::runtime
