// The headers of the schedule sheet's columns, in the sheet's order: the one table that the
// import's row record and the decoder's tests bind their fields to.
#pragma once

#include <string_view>

namespace stage_wall::sheet::sheet_columns {

inline constexpr std::string_view kDate = "ДАТА";
inline constexpr std::string_view kDay = "день недели";
inline constexpr std::string_view kName = "НАЗВАНИЕ";
inline constexpr std::string_view kPlace = "МЕСТО";
inline constexpr std::string_view kTimeCollection = "время СБОРА (для концерта)";
inline constexpr std::string_view kTimeStart = "время НАЧАЛА";
inline constexpr std::string_view kNumbers = "ЧТО ТАНЦУЕМ";
inline constexpr std::string_view kCostumes = "КОСТЮМЫ";

}  // namespace stage_wall::sheet::sheet_columns
