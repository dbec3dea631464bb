// The schedule records: days, each with its performances, each with its dance numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/models/date_time.h"

namespace stage_wall::models {

struct Number {
  std::string Name;

  friend bool operator==(const Number&, const Number&) = default;
};

struct DayPerformance {
  std::string TimeCollection;
  std::string TimeStart;
  std::string Place;
  std::string Name;
  std::vector<Number> Numbers;
  std::string Costumes;

  friend bool operator==(const DayPerformance&, const DayPerformance&) = default;
};

struct Day {
  DateTime Date;  // the zero date-time when the day has no date
  // Absent (written as null) until the first performance is added; readers treat absent as empty.
  std::optional<std::vector<DayPerformance>> Performances;

  friend bool operator==(const Day&, const Day&) = default;
};

}  // namespace stage_wall::models
