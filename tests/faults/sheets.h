// Generated sheets for the fault tests: the CSV the fake service serves, the days the import makes
// of it, and the bytes the store writes for them.
#pragma once

#include <string>
#include <vector>

#include "internal/models/day.h"

namespace stage_wall::faults {

struct Sheet {
  std::string csv;
  std::vector<models::Day> days;
  std::string file;  // the schedule file as the store writes it
};

// A sheet of `rows` data rows whose texts carry `tag`: Cyrillic, quoted cells with line breaks,
// commas and quotes, "-" rows that the import skips, and a date every fifth row.
Sheet MakeSheet(const std::string& tag, int rows);

}  // namespace stage_wall::faults
