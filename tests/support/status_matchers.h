// StatusIs(code, text): matches an absl::Status, or an absl::StatusOr's status, with that code
// and a message that holds `text`, so that a rejection passes only for the reason it is meant to.
//
//   EXPECT_THAT(DecodeSchedule("[5]"), StatusIs(absl::StatusCode::kInvalidArgument, "day 1"));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace stage_wall::support {

inline const absl::Status& StatusOf(const absl::Status& s) { return s; }
template <typename T>
const absl::Status& StatusOf(const absl::StatusOr<T>& s) {
  return s.status();
}

MATCHER_P2(StatusIs, code, text,
           std::string(negation ? "has not" : "has") + " code " + absl::StatusCodeToString(code) +
               " and a message holding \"" + std::string(text) + "\"") {
  const absl::Status& s = StatusOf(arg);
  *result_listener << "which is " << s.ToString();
  return s.code() == code && std::string(s.message()).find(std::string(text)) != std::string::npos;
}

}  // namespace stage_wall::support
