#include "internal/services/services.h"

#include <string>
#include <utility>

namespace stage_wall::services {

void ToProto(std::vector<models::Day>&& days, gulls::stage_wall::GetDaysRsp& response) {
  response.mutable_days()->Reserve(static_cast<int>(days.size()));
  for (models::Day& day : days) {
    gulls::stage_wall::Day* out = response.add_days();
    out->set_date(models::FormatText(day.Date));
    if (!day.Performances) continue;
    out->mutable_performances()->Reserve(static_cast<int>(day.Performances->size()));
    for (models::DayPerformance& p : *day.Performances) {
      gulls::stage_wall::Performance* performance = out->add_performances();
      performance->set_time_collection(std::move(p.TimeCollection));
      performance->set_time_start(std::move(p.TimeStart));
      performance->set_place(std::move(p.Place));
      performance->set_name(std::move(p.Name));
      performance->mutable_numbers()->Reserve(static_cast<int>(p.Numbers.size()));
      for (models::Number& n : p.Numbers) performance->add_numbers()->set_name(std::move(n.Name));
      performance->set_costumes(std::move(p.Costumes));
    }
  }
}

grpc::Status Services::GetDays(grpc::ServerContextBase* /*context*/,
                               const gulls::stage_wall::GetDaysReq& /*request*/,
                               gulls::stage_wall::GetDaysRsp* response) const {
  absl::StatusOr<std::vector<models::Day>> days = scheduleStorage_->GetSchedule();
  if (!days.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(days.status().message()));
  }
  ToProto(*std::move(days), *response);
  return grpc::Status::OK;
}

std::unique_ptr<Services> NewServices(
    std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage) {
  return std::make_unique<Services>(std::move(scheduleStorage));
}

}  // namespace stage_wall::services
