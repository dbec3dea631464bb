// Quoting outside text for messages and log lines, whole or cut.
//
//   absl::StrFormat("parsing %s: invalid syntax", text::Quote(field));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace stage_wall::text
