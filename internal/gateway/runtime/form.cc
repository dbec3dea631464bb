#include "internal/gateway/runtime/form.h"

namespace stage_wall::gateway::runtime {

void FormReader::Feed(std::string_view) {}

absl::Status FormReader::Finish() { return status_; }

absl::Status ValidateForm(std::string_view data) {
  FormReader r;
  r.Feed(data);
  return r.Finish();
}

}  // namespace stage_wall::gateway::runtime
