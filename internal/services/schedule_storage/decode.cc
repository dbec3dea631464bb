// The schedule file's decoder: the quick reading for a file laid out as the encoder writes it,
// the full reading for every other; and the sink that builds the records.
#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/services/schedule_storage/codec.h"
#include "internal/services/schedule_storage/full_read.h"
#include "internal/services/schedule_storage/quick_read.h"
#include "internal/services/schedule_storage/reader_pool.h"

namespace stage_wall::schedule_storage {
namespace {

using models::Day;
using models::DayPerformance;
using models::Number;

// The lease's reader, holding a copy of `bytes` with the parser's padding spare.
Reader& CopyInto(Lease& lease, std::string_view bytes) {
  std::string& copy = lease.reader().bytes;
  copy.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(bytes);
  return lease.reader();
}

}  // namespace

void DayBuilder::Restart() { days_.clear(); }

void DayBuilder::BeginDay() { days_.emplace_back(); }

void DayBuilder::AddPerformance(const PerformanceView& p) {
  std::vector<Number> numbers;
  numbers.reserve(p.Numbers.size());
  for (std::string_view name : p.Numbers) numbers.push_back(Number{std::string(name)});
  auto& list = days_.back().Performances;
  if (!list) list.emplace();
  list->push_back(DayPerformance{
      .TimeCollection = std::string(p.TimeCollection),
      .TimeStart = std::string(p.TimeStart),
      .Place = std::string(p.Place),
      .Name = std::string(p.Name),
      .Numbers = std::move(numbers),
      .Costumes = std::string(p.Costumes),
  });
}

void DayBuilder::EndDay(const models::DateTime& date, bool has_performances) {
  Day& day = days_.back();
  day.Date = date;
  if (has_performances && !day.Performances) day.Performances.emplace();
}

absl::Status DecodeSchedule(Reader& reader, IScheduleSink& sink) {
  sink.ExpectFile(reader.bytes.size());
  if (ReadQuickly(reader.bytes, reader.texts, sink)) return absl::OkStatus();
  sink.Restart();
  return ReadFully(reader, sink);
}

absl::Status DecodeSchedule(std::string_view bytes, IScheduleSink& sink) {
  Lease lease;
  return DecodeSchedule(CopyInto(lease, bytes), sink);
}

absl::StatusOr<std::vector<Day>> DecodeSchedule(std::string_view bytes) {
  DayBuilder builder;
  if (absl::Status s = DecodeSchedule(bytes, builder); !s.ok()) return s;
  return std::move(builder.days());
}

}  // namespace stage_wall::schedule_storage
