// For tests and benchmarks of the reply: the reply built from records, by the ReplyWriter and by
// the generated message, to hold GetDays's bytes to.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <vector>

#include "internal/models/day.h"
#include "proto/main.pb.h"

namespace stage_wall::services {

// The GetDaysRsp for `days`, serialized by the ReplyWriter: the same bytes as ToProto followed by
// SerializeAsString, and as GetDays sends for a file holding `days`.
grpc::ByteBuffer SerializeDays(const std::vector<models::Day>& days);

// Moves the stored days into `response`, in order; an absent list counts as an empty one.
void ToProto(std::vector<models::Day>&& days, gulls::stage_wall::GetDaysRsp& response);

}  // namespace stage_wall::services
