#include "internal/text/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "absl/strings/str_format.h"

namespace stage_wall::text {
namespace {

// A character that Quote writes as it is (or, for '"' and '\\', behind a backslash): the blank,
// ASCII letters, digits and punctuation, and beyond ASCII letters, marks, numbers, punctuation
// and symbols.
bool Printable(UChar32 c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & kPrintable) != 0;
}

// The first `limit` bytes of `s` (longer than that), shortened so as not to end inside a UTF-8
// sequence.
std::string_view CutPrefix(std::string_view s, std::size_t limit) {
  std::size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return s.substr(0, n);
}

std::string CutMarker(std::size_t size) { return absl::StrFormat("... (%d bytes in all)", size); }

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Not UTF-8: each byte of the bad sequence as \xNN.
      for (int32_t k = start; k < i; ++k) {
        const char esc[4] = {'\\', 'x', kHex[p[k] >> 4], kHex[p[k] & 0xF]};
        out.append(esc, sizeof(esc));
      }
      continue;
    }
    switch (c) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
    }
    if (Printable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x80) {
      absl::StrAppendFormat(&out, "\\x%02x", c);
    } else if (c < 0x10000) {
      absl::StrAppendFormat(&out, "\\u%04x", c);
    } else {
      absl::StrAppendFormat(&out, "\\U%08x", c);
    }
  }
  out.push_back('"');
  return out;
}

bool IsPrintable(std::string_view s) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !Printable(c)) return false;
  }
  return true;
}

std::string LogQuote(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return Quote(s);
  return Quote(CutPrefix(s, limit)) + CutMarker(s.size());
}

std::string LogText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(CutPrefix(s, limit)) + CutMarker(s.size());
}

}  // namespace stage_wall::text
