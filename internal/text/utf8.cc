/*
 * Checks, repairs and trims UTF-8. Repair lets SkipPlain pass over ASCII and asks WellFormedLength
 * only about high bytes; trimming steps inward from each end by whole characters.
 */
#include "internal/text/utf8.h"

#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "internal/text/scan.h"

namespace stage_wall::text {

bool IsValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void AppendReplacingInvalidUtf8(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet copied
  for (const char* p = begin;;) {
    p = SkipPlain<kStopHigh>(p, end);
    if (p == end) break;
    const size_t n = WellFormedLength(s, static_cast<size_t>(p - begin));
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    out.append("\xEF\xBF\xBD");
    // Only one byte is dropped before the scan resumes, so a valid character after a bad lead byte
    // survives: in D0 41 the "A" is kept.
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
}

std::string_view TrimWhiteSpace(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(b, i, end, c);
    // U8_NEXT sets c negative for an ill-formed sequence, so trimming stops there.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(b, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace stage_wall::text
