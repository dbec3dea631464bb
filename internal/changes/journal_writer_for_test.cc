// Records change sets into a journal without end, for journal_test's kill test:
//
//   journal_writer_for_test <journal path> <performances> <max sets>
//
// It goes on from the version the file holds. Schedule v has every performance gathering at a
// time made of v, so each step changes them all; "recorded <v>" is logged once Record returns.
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "internal/changes/journal.h"
#include "internal/logging/log.h"
#include "internal/models/date_time.h"
#include "internal/models/day.h"

namespace {

using stage_wall::models::Day;
using stage_wall::models::DayPerformance;

std::vector<Day> Schedule(uint64_t v, int performances) {
  Day day{.Date = stage_wall::models::DateTime::UTC(
              absl::FromCivil(absl::CivilDay(2025, 3, 8), absl::UTCTimeZone())),
          .Performances = std::vector<DayPerformance>()};
  for (int i = 0; i < performances; ++i) {
    DayPerformance& p = day.Performances->emplace_back();
    p.TimeCollection = absl::StrFormat("%d:%02d", v / 60, v % 60);
    p.Place = "Большой зал";
    p.Name = absl::StrFormat("Концерт №%d", i);
    p.Numbers = {{"Калинка"}, {"Барыня"}};
    p.Costumes = "красные сарафаны";
  }
  return {day};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stage_wall::changes;
  if (argc != 4) return 2;
  const std::string path = argv[1];
  const int performances = std::atoi(argv[2]);
  const JournalOptions options{.max_sets = static_cast<size_t>(std::atoi(argv[3]))};
  const absl::Time start = absl::FromUnixSeconds(1'740'000'000);
  Journal journal(path, std::nullopt, start, options);
  uint64_t v = journal.View()->version;
  journal.Record(Schedule(v, performances), start);  // the baseline
  for (;;) {
    ++v;
    journal.Record(Schedule(v, performances), start + absl::Seconds(static_cast<double>(v)));
    stage_wall::logging::Printf("recorded %d", v);
  }
}
