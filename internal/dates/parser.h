// The sheet's date parser: "15 марта" becomes local midnight of 15 March in the current year.
//
//   std::unique_ptr<IDateParser> dates = NewDateParser();
//   absl::StatusOr<models::DateTime> d = dates->Parse("15 марта");
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/dates/interface.h"

namespace stage_wall::dates {

struct MonthName {
  std::string_view name;  // genitive, lower case
  int month;              // 1..12
};

// The only month names the sheet may use. Fixed at compile time, so every task can read it.
inline constexpr std::array<MonthName, 12> ruMonths = {{
    {"января", 1},
    {"февраля", 2},
    {"марта", 3},
    {"апреля", 4},
    {"мая", 5},
    {"июня", 6},
    {"июля", 7},
    {"августа", 8},
    {"сентября", 9},
    {"октября", 10},
    {"ноября", 11},
    {"декабря", 12},
}};

// The day number and month of a date cell as it is written, before the date rolls over into
// another month ("33 января" is day 33 of month 1), for cells that the parser accepts (the date
// itself may still be out of range); nullopt for the others.
struct DayMonth {
  int64_t day;
  int month;
};
std::optional<DayMonth> ReadDayMonth(std::string_view date);

// `clock` is read for the current year (its wall time) at each call; tests pin it.
std::unique_ptr<IDateParser> NewDateParser(clock::Clock& clock = clock::RealClock());

}  // namespace stage_wall::dates
