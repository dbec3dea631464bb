// HTTP tokens (RFC 9110), the grammar of header names and methods.
//
//   if (!text::IsToken(name)) return Reject("invalid header name");
#pragma once

#include <string_view>

namespace stage_wall::text {

// A character of an HTTP token: an ASCII letter or digit, or one of !#$%&'*+-.^_`|~.
inline bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An HTTP token: one or more token characters.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace stage_wall::text
