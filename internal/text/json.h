// JSON strings as this system writes them, and the lexical pieces its readers share. The schedule
// file and the HTTP bodies escape differently, so each writer names its policy:
//   kFile     the schedule file: also '<', '>' and '&' as \u003c, \u003e, \u0026, U+2028 and
//             U+2029 as \u2028 and \u2029, and each byte that is not part of well-formed UTF-8
//             as \ufffd;
//   kGateway  the HTTP bodies: only '"', '\\' and the characters below U+0020; text that is not
//             well-formed UTF-8 is reported, its bytes are written unchanged.
// Both write \b, \t, \n, \f and \r, and \u00xx in lower case for the other control characters.
//
//   std::string out;
//   text::AppendJsonString(out, "Танцы & песни", text::JsonPolicy::kFile);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/text/hex.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace stage_wall::text {

enum class JsonPolicy { kFile, kGateway };

// Appends `s` as a JSON string, quotation marks included. Returns false when `s` is not
// well-formed UTF-8 (under kFile the bad bytes have been written as \ufffd).
bool AppendJsonString(std::string& out, std::string_view s, JsonPolicy policy);

// AppendJsonString for text that the caller checks to be well-formed UTF-8 as a whole afterwards:
// non-ASCII bytes are copied without being checked, which is what makes it fast. Bad bytes, if
// any, land in `out` unchanged; a caller that finds some writes the text again with
// AppendJsonString. Inline: writers call it once for each short text. `out` is a std::string or
// another buffer as for AppendJsonStringTo.
template <JsonPolicy kPolicy, typename Out>
void AppendWellFormedJsonString(Out& out, std::string_view s);

// AppendJsonString into any buffer with append(const char*, size_t) and push_back(char).
template <JsonPolicy kPolicy, typename Out>
bool AppendJsonStringTo(Out& out, std::string_view s);

// The white space JSON allows between tokens.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The four hexadecimal digits at `p` (four bytes the caller has) as a number, as in a \uXXXX
// escape; false when one of them is not a hexadecimal digit.
inline bool ParseHex4(const char* p, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(p[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace json_internal {

// Appends the escape of an ASCII byte that needs one.
template <typename Out>
void AppendEscape(Out& out, unsigned char c) {
  static constexpr char kShort[0x20] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0};
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\') {
    const char e[2] = {'\\', static_cast<char>(c)};
    out.append(e, 2);
  } else if (c < 0x20 && kShort[c] != 0) {
    const char e[2] = {'\\', kShort[c]};
    out.append(e, 2);
  } else {
    const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(u, 6);
  }
}

// "\u2028" or "\u2029" for U+2028 or U+2029 at `p`, else null.
inline const char* LineSeparatorEscape(const char* p, const char* end) {
  if (end - p >= 3 && p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
    return p[2] == '\xA8' ? "\\u2028" : "\\u2029";
  }
  return nullptr;
}

// The first byte from `p` that may need an escape under `kPolicy`. `kChecked` also stops at every
// non-ASCII byte, so that its sequence can be checked.
template <JsonPolicy kPolicy, bool kChecked>
const char* NextStop(const char* p, const char* end) {
  if constexpr (kPolicy == JsonPolicy::kFile) {
    if constexpr (kChecked) {
      return SkipPlain<kStopControls | kStopHigh, '"', '\\', '<', '>', '&'>(p, end);
    } else {
      // 0xE2 leads U+2028 and U+2029.
      return SkipPlain<kStopControls, '"', '\\', '<', '>', '&', '\xE2'>(p, end);
    }
  } else if constexpr (kChecked) {
    return SkipPlain<kStopControls | kStopHigh, '"', '\\'>(p, end);
  } else {
    return SkipPlain<kStopControls, '"', '\\'>(p, end);
  }
}

// `Out` has append(const char*, size_t) and push_back(char), as std::string has.
template <JsonPolicy kPolicy, bool kChecked, typename Out>
bool Append(Out& out, std::string_view s) {
  out.push_back('"');
  bool valid = true;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet copied
  for (const char* p = begin;;) {
    p = NextStop<kPolicy, kChecked>(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, static_cast<size_t>(p - run));
      AppendEscape(out, c);
      run = ++p;
      continue;
    }
    if constexpr (kPolicy == JsonPolicy::kFile) {
      if (const char* escape = LineSeparatorEscape(p, end)) {
        out.append(run, static_cast<size_t>(p - run));
        out.append(escape, 6);
        run = p += 3;
        continue;
      }
    }
    if constexpr (!kChecked) {
      ++p;  // 0xE2 of another character
      continue;
    }
    // Two-byte sequences (Cyrillic) are the common case.
    if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    const size_t n = WellFormedLength(s, static_cast<size_t>(p - begin));
    if (n != 0) {
      p += n;
      continue;
    }
    valid = false;
    if constexpr (kPolicy == JsonPolicy::kFile) {
      out.append(run, static_cast<size_t>(p - run));
      out.append("\\ufffd", 6);
      run = p + 1;
    }
    ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
  return valid;
}

}  // namespace json_internal

template <JsonPolicy kPolicy, typename Out>
void AppendWellFormedJsonString(Out& out, std::string_view s) {
  json_internal::Append<kPolicy, false>(out, s);
}

template <JsonPolicy kPolicy, typename Out>
bool AppendJsonStringTo(Out& out, std::string_view s) {
  // Checking the whole text first lets the writer skip over non-ASCII text at full width.
  if (IsValidUtf8(s)) {
    json_internal::Append<kPolicy, false>(out, s);
    return true;
  }
  if constexpr (kPolicy == JsonPolicy::kGateway) {
    json_internal::Append<kPolicy, false>(out, s);  // the bytes as they are
    return false;
  } else {
    return json_internal::Append<kPolicy, true>(out, s);
  }
}

}  // namespace stage_wall::text
