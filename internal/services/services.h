// The query service behind the API: reads the stored schedule on every call and converts it into
// the API's reply, each date rendered as text.
//
//   auto services = NewServices(storage);
//   grpc::ByteBuffer reply;  // a serialized GetDaysRsp
//   grpc::Status status = services->GetDays(context, request, &reply);
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/models/day.h"
#include "internal/services/schedule_storage/service.h"
#include "proto/main.pb.h"

namespace stage_wall::services {

class Services {
 public:
  explicit Services(std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage)
      : scheduleStorage_(std::move(scheduleStorage)) {}

  // The stored schedule as a serialized GetDaysRsp; INTERNAL with the store's message when it
  // cannot be read. `context` and `request` are not used.
  grpc::Status GetDays(grpc::ServerContextBase* context,
                       const gulls::stage_wall::GetDaysReq& request,
                       grpc::ByteBuffer* response) const;

  // The size in bytes of the schedule file that GetDays would read now; 0 when there is none.
  std::size_t ScheduleSize() const;

 private:
  const std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage_;
};

std::unique_ptr<Services> NewServices(
    std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage);

// The GetDaysRsp for `days`, serialized: the same bytes as ToProto followed by SerializeAsString,
// written straight from the records in one buffer. The server sends these; building the message
// first cost more than reading and decoding the file (a string and a clean-up entry per field).
grpc::ByteBuffer SerializeDays(const std::vector<models::Day>& days);

// Moves the stored days into `response`, in order; an absent list counts as an empty one.
void ToProto(std::vector<models::Day>&& days, gulls::stage_wall::GetDaysRsp& response);

}  // namespace stage_wall::services
