// UTF-8 checks, repair and trimming shared by the store, the gateway and the sheet decoder. Well
// formed means the Unicode standard's table of sequences: no overlong forms, no surrogates, nothing
// above U+10FFFF.
//
//   if (!text::IsValidUtf8(s)) text::AppendReplacingInvalidUtf8(out, s);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stage_wall::text {

// Length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0 when none does.
inline size_t WellFormedLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  const unsigned c = at(0);
  if (c < 0x80) return i < s.size() ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF, b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF, b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// True when all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` without the Unicode White_Space at either end. Invalid UTF-8 counts as text, not as space.
std::string_view TrimWhiteSpace(std::string_view s);

// Appends `s` with each byte that is not part of a well-formed sequence replaced by U+FFFD.
void AppendReplacingInvalidUtf8(std::string& out, std::string_view s);

}  // namespace stage_wall::text
