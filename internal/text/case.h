// Comparing text without letter case: ASCII only (header names, methods), or with Unicode's
// simple case folding (member names that a JSON decoder matches as Go's does).
//
//   if (text::EqualsIgnoreCase(name, "Content-Type")) ...
//   if (text::FoldEquals(key, "timestart")) ...
#pragma once

#include <string_view>

#include "absl/strings/match.h"
#include "internal/text/absl_view.h"

namespace stage_wall::text {

// ASCII letters compared without case: abseil's, for std::string_view.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(Av(a), Av(b));
}

// True when every code point of `key`, case-folded (Unicode simple folding), equals the
// character at its place in `folded_name`, which is lower-case ASCII. So "NAME" and "Name" match
// "name", and the Kelvin sign followed by "ey" matches "key".
bool FoldEquals(std::string_view key, std::string_view folded_name);

}  // namespace stage_wall::text
