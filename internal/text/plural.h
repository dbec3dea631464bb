// The Russian plural form that goes with a count: «1 изменение», «3 изменения», «12 изменений».
#pragma once

#include <cstdint>
#include <string_view>

namespace stage_wall::text {

// `one` after 1, 21, 101, ...; `few` after 2-4, 22-24, ...; `many` after the rest, 11-14 among
// them.
inline std::string_view RussianPlural(uint64_t n, std::string_view one, std::string_view few,
                                      std::string_view many) {
  const uint64_t last = n % 10, last_two = n % 100;
  if (last == 1 && last_two != 11) return one;
  if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) return few;
  return many;
}

}  // namespace stage_wall::text
