// Hexadecimal digits, for JSON's \u escapes and percent-encoded text.
//
//   int high = text::HexDigitValue(s[i + 1]);  // -1 when it is no digit
#pragma once

namespace stage_wall::text {

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace stage_wall::text
