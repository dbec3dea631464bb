// The schedule file's format: the encoder, and the decoder, which reads a file and reports what
// it reads to a sink: in one quick pass when the file is laid out as the encoder writes it,
// otherwise parsed whole and walked. The reading rules (keys matched without letter case, nulls
// skipped, invalid UTF-8 read as U+FFFD, dates parsed, any JSON value allowed in an unknown
// member) live in the decoder alone; sinks only build what they need from it.
//
// Three pieces read the one format, each for its own reason:
// - quick_read takes the files the encoder writes (all but hand-written ones) in one pass with no
//   tree: 0.65 to 0.68 of a bare simdjson parse of the same bytes, 2.3 to 2.5 times faster than
//   the full reading (storage_bench, BM_QuickReading against BM_FullReading, 10 to 1000 days).
// - full_read reads every other file by every rule, with an error message that says where the
//   fault is. It walks simdjson's tree; folding it into the one-pass reader would put every rule,
//   every message and the repairs below into the code of the hot path.
// - json_rewrite reads no schedule: it checks that a text simdjson refuses is valid JSON all the
//   same (a number beyond its range, a lone surrogate escape, deep nesting) and rewrites it into
//   one simdjson takes, so that the full reading stays the one home of the reading rules.
//
//   DayBuilder days;
//   absl::Status s = DecodeSchedule(bytes, days);  // days.days() holds the records
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/models/date_time.h"
#include "internal/models/day.h"

namespace stage_wall::schedule_storage {

// A performance as read, texts empty where the file has none. The views are valid during the
// call that hands them over.
struct PerformanceView {
  std::string_view TimeCollection, TimeStart, Place, Name, Costumes;
  std::span<const std::string_view> Numbers;  // the numbers' names, in order
};

// Receives a schedule in file order: per day BeginDay, its performances, then EndDay with the
// day's date (a date member may follow the performances in a hand-written file). When decoding
// fails, what the sink was given so far is to be thrown away; a decoder that reads a file a
// second time calls Restart first.
class IScheduleSink {
 public:
  virtual ~IScheduleSink() = default;
  // Throws away all the sink was given: the schedule is given again from its first day.
  virtual void Restart() = 0;
  // The size of the file about to be given, before its first day, for a sink that sizes its
  // output by it.
  virtual void ExpectFile(size_t /*bytes*/) {}
  virtual void BeginDay() = 0;
  virtual void AddPerformance(const PerformanceView& performance) = 0;
  // `has_performances` is false for a day whose performance list is absent (missing or null).
  virtual void EndDay(const models::DateTime& date, bool has_performances) = 0;
};

// The sink that builds the records.
class DayBuilder final : public IScheduleSink {
 public:
  void Restart() override;
  void BeginDay() override;
  void AddPerformance(const PerformanceView& performance) override;
  void EndDay(const models::DateTime& date, bool has_performances) override;

  std::vector<models::Day>& days() { return days_; }

 private:
  std::vector<models::Day> days_;
};

// The sink that counts, for readers that need only how much the file holds.
class ScheduleCounter final : public IScheduleSink {
 public:
  void Restart() override { days_ = performances_ = 0; }
  void BeginDay() override { ++days_; }
  void AddPerformance(const PerformanceView& /*performance*/) override { ++performances_; }
  void EndDay(const models::DateTime& /*date*/, bool /*has_performances*/) override {}

  uint64_t days() const { return days_; }
  uint64_t performances() const { return performances_; }

 private:
  uint64_t days_ = 0, performances_ = 0;
};

// Appends the file's bytes for `days` to `out` (left unchanged on failure, which only a year
// outside 0 to 9999 causes).
absl::Status EncodeSchedule(const std::vector<models::Day>& days, std::string& out);

// EncodeSchedule in the form web pages read: "timeCollection" and "timeStart" in place of
// "time_collection" and "time_start", and an absent performance list as [].
absl::Status EncodeScheduleForWeb(const std::vector<models::Day>& days, std::string& out);

// Decodes a whole file into `sink`. The errors name where in the file the fault is.
absl::Status DecodeSchedule(std::string_view bytes, IScheduleSink& sink);
absl::StatusOr<std::vector<models::Day>> DecodeSchedule(std::string_view bytes);

struct Reader;

// DecodeSchedule of the bytes a reader holds, which the decoder may rewrite (they need the
// parser's padding of spare capacity).
absl::Status DecodeSchedule(Reader& reader, IScheduleSink& sink);

}  // namespace stage_wall::schedule_storage
