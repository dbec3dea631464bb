// Two schedules of different sizes for the fault tests: a reader must find one or the other, whole.
#pragma once

#include <vector>

#include "internal/models/day.h"

namespace stage_wall::faults {

// `days` days with three performances of five numbers each, every text marked with `tag`.
std::vector<models::Day> Schedule(int days, const char* tag);

}  // namespace stage_wall::faults
