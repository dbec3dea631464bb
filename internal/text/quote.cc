/*
 * Walks UTF-8 text one code point at a time with ICU, to render it for messages and to match keys
 * without regard to case. Quote and FoldEquals both let U8_NEXT advance a 32-bit index and take a
 * negative code point as ill-formed input: Quote escapes those bytes, FoldEquals refuses the
 * match. IsToken looks at single bytes and decodes nothing.
 */
#include "internal/text/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "absl/strings/str_format.h"

namespace stage_wall::text {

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
    // Moves `i` past the sequence, well-formed or not, so [start, i) is what the branches below
    // copy or escape.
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
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        absl::StrAppendFormat(&out, "\\x%02x", c);
      }
      continue;
    }
    // Printable: letters, marks, numbers, punctuation and symbols; the rest is escaped.
    constexpr uint32_t kPrintable =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    if ((U_GET_GC_MASK(c) & kPrintable) != 0) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x10000) {
      absl::StrAppendFormat(&out, "\\u%04x", c);
    } else {
      absl::StrAppendFormat(&out, "\\U%08x", c);
    }
  }
  out.push_back('"');
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool FoldEquals(std::string_view key, std::string_view folded_name) {
  if (key.size() < folded_name.size()) return false;
  const int32_t length = static_cast<int32_t>(key.size());
  int32_t i = 0;
  for (char want : folded_name) {
    // The size check above counts bytes, not characters: a lone Kelvin sign has three bytes,
    // passes it against "key", and runs out here at 'e'.
    if (i >= length) return false;
    UChar32 c;
    U8_NEXT(key.data(), i, length, c);
    if (c < 0 || u_foldCase(c, U_FOLD_CASE_DEFAULT) != static_cast<UChar32>(want)) return false;
  }
  return i == length;
}

}  // namespace stage_wall::text
