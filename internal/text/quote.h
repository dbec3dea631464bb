// Quoting (whole, or cut for log lines), HTTP token rules and hexadecimal digits for messages,
// header checks and escapes.
//
//   absl::StrFormat("parsing %s: invalid syntax", text::Quote(field));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/strings/match.h"

namespace stage_wall::text {

// `s` in double quotes with Go's %q escapes: '"' and '\\' behind a backslash; \a \b \f \n \r \t
// \v; other ASCII control characters and DEL as \xNN; each byte of an ill-formed sequence as
// \xNN; printable characters (letters, marks, numbers, punctuation, symbols, the blank) as they
// are; any other code point as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Whether Quote keeps every character of `s` as it is, apart from '"' and '\\': valid UTF-8 with
// nothing but printable characters, so no line break or other control character.
bool IsPrintable(std::string_view s);

// At most this many bytes of outside text (a request's, a peer's) are quoted in a log line.
inline constexpr std::size_t kLogQuoteBytes = 256;

// Outside text for a log line: `s` whole when it has at most `limit` bytes, otherwise its first
// bytes up to that size (never half a UTF-8 sequence) followed by "... (N bytes in all)".
// LogQuote quotes as Quote does, the marker after the closing quote; LogText keeps the bytes
// as they are.
std::string LogQuote(std::string_view s, std::size_t limit = kLogQuoteBytes);
std::string LogText(std::string_view s, std::size_t limit = kLogQuoteBytes);

// A character of an HTTP token (RFC 9110): an ASCII letter or digit, or one of !#$%&'*+-.^_`|~.
inline bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An HTTP token: one or more token characters.
bool IsToken(std::string_view s);

// ASCII letters compared without case: abseil's, for std::string_view (which Debian's abseil
// does not take for its own).
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

// True when every code point of `key`, case-folded (Unicode simple folding), equals the
// character at its place in `folded_name`, which is lower-case ASCII. So "NAME" and "Name" match
// "name", and the Kelvin sign followed by "ey" matches "key".
bool FoldEquals(std::string_view key, std::string_view folded_name);

}  // namespace stage_wall::text
