// Debian's abseil is built with its own string_view type: Av() hands a std::string_view to it.
#pragma once

#include <string_view>

#include "absl/strings/string_view.h"

namespace stage_wall::gateway::runtime {

inline absl::string_view Av(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace stage_wall::gateway::runtime
