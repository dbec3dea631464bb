// Debian's abseil is built with a string_view type of its own, not std::string_view: Av() hands
// a std::string_view to abseil's functions.
//
//   absl::StartsWithIgnoreCase(text::Av(line), "location:");
#pragma once

#include <string_view>

#include "absl/strings/string_view.h"

namespace stage_wall::text {

inline absl::string_view Av(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace stage_wall::text
