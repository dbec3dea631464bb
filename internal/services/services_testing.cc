/*
 * Builds the same reply from records in two ways, so that their bytes can be compared.
 * SerializeDays drives a ReplyWriter through BeginDay, one AddPerformance per performance and
 * EndDay, then takes the buffer with Release. ToProto fills the generated message and moves the
 * strings out of its input, so a comparison has to serialize the records first or work on a copy.
 */
#include "internal/services/services_testing.h"

#include <string_view>
#include <utility>

#include "internal/services/services.h"

namespace stage_wall::services {

grpc::ByteBuffer SerializeDays(const std::vector<models::Day>& days) {
  ReplyWriter writer;
  // Shared by all performances to reuse its storage. The views point into `days`, and the contents
  // are replaced for each performance.
  std::vector<std::string_view> numbers;
  for (const models::Day& day : days) {
    writer.BeginDay();
    if (day.Performances) {
      for (const models::DayPerformance& p : *day.Performances) {
        numbers.clear();
        for (const models::Number& n : p.Numbers) numbers.push_back(n.Name);
        writer.AddPerformance({.TimeCollection = p.TimeCollection,
                               .TimeStart = p.TimeStart,
                               .Place = p.Place,
                               .Name = p.Name,
                               .Costumes = p.Costumes,
                               .Numbers = numbers});
      }
    }
    // The date is passed after the performances, and the flag tells a day with an empty list from
    // one with no list.
    writer.EndDay(day.Date, day.Performances.has_value());
  }
  return writer.Release();
}

void ToProto(std::vector<models::Day>&& days, gulls::stage_wall::GetDaysRsp& response) {
  response.mutable_days()->Reserve(static_cast<int>(days.size()));
  for (models::Day& day : days) {
    gulls::stage_wall::Day* out = response.add_days();
    out->set_date(models::FormatText(day.Date));
    // The day is already added with its date, so an absent list still leaves an entry in the
    // reply.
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

}  // namespace stage_wall::services
