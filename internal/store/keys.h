// The schedule file's member keys and how a key read from a file selects a field: shared by the
// quick and the full reading, so that both match keys by one rule.
#pragma once

#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/codec.h"
#include "internal/text/case.h"

namespace stage_wall::store {

// The field a member's key selects: an exact match first, then one equal but for letter case.
// The names of one object differ in length, so the exact match needs one comparison at most, of a
// length known when compiling.
template <size_t N, size_t... I>
int ExactKey(std::string_view key, const std::array<std::string_view, N>& names,
             std::index_sequence<I...>) {
  int found = -1;
  (void)((key.size() == names[I].size() &&
          std::memcmp(key.data(), names[I].data(), names[I].size()) == 0 &&
          (found = static_cast<int>(I), true)) ||
         ...);
  return found;
}

template <size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  if (int exact = ExactKey(key, names, std::make_index_sequence<N>()); exact >= 0) return exact;
  for (size_t i = 0; i < N; ++i) {
    if (text::FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

template <size_t N>
constexpr bool LengthsDiffer(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i].size() == names[j].size()) return false;
    }
  }
  return true;
}

inline constexpr std::array<std::string_view, 2> kDayKeys = {"date", "performances"};
enum DayKey { kDate, kPerformances };
inline constexpr std::array<std::string_view, 6> kPerformanceKeys = {
    "time_collection", "time_start", "place", "name", "numbers", "costumes"};
enum PerformanceKey { kTimeCollection, kTimeStart, kPlace, kName, kNumbers, kCostumes };
inline constexpr std::array<std::string_view, 1> kNumberKeys = {"name"};
// A performance's texts, by PerformanceKey, and its numbers as the sink takes them.
inline PerformanceView ViewOf(const std::array<std::string_view, kPerformanceKeys.size()>& texts,
                              const std::vector<std::string_view>& numbers) {
  return PerformanceView{
      .TimeCollection = texts[kTimeCollection],
      .TimeStart = texts[kTimeStart],
      .Place = texts[kPlace],
      .Name = texts[kName],
      .Costumes = texts[kCostumes],
      .Numbers = numbers,
  };
}

static_assert(LengthsDiffer(kDayKeys) && LengthsDiffer(kPerformanceKeys));

}  // namespace stage_wall::store
