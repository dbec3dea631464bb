// The months' Russian names in the genitive, as a date is said and written on the wall's pages:
// «8 марта». Index 0 is January.
#pragma once

namespace stage_wall::web::wall {

inline constexpr const char* kMonthNames[] = {"января",   "февраля", "марта",  "апреля",
                                              "мая",      "июня",    "июля",   "августа",
                                              "сентября", "октября", "ноября", "декабря"};

}  // namespace stage_wall::web::wall
