// The byte scanner under the JSON writers and the CSV decoder: finds the first byte that needs
// care in a run of plain text, 16 bytes at a time with SSE2 and 8 at a time elsewhere.
//
//   p = text::SkipPlain<text::kStopControls, '"', '\\'>(p, end);
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace stage_wall::text {

// Classes of bytes a scan may stop at besides the listed ones.
enum StopClass : unsigned {
  kStopNone = 0,
  kStopControls = 1,  // bytes below 0x20
  kStopHigh = 2,      // bytes of 0x80 and above
};

template <unsigned kClasses, char... kStops>
constexpr bool IsStop(unsigned char c) {
  return ((kClasses & kStopControls) && c < 0x20) || ((kClasses & kStopHigh) && c >= 0x80) ||
         ((c == static_cast<unsigned char>(kStops)) || ...);
}

// IsStop as a table, for the bytes the wide loops leave.
template <unsigned kClasses, char... kStops>
inline constexpr auto kStopTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsStop<kClasses, kStops...>(static_cast<unsigned char>(c));
  return t;
}();

// The first byte in [p, end) that is a stop, or `end`.
template <unsigned kClasses, char... kStops>
const char* SkipPlain(const char* p, const char* end) {
#ifdef __SSE2__
  // One bit per stop among the 16 bytes at `at`.
  const auto stops = [](const char* at) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i marks = _mm_setzero_si128();
    if constexpr ((kClasses & kStopControls) != 0) {
      marks = _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    }
    ((marks = _mm_or_si128(marks, _mm_cmpeq_epi8(b, _mm_set1_epi8(kStops)))), ...);
    if constexpr ((kClasses & kStopHigh) != 0) marks = _mm_or_si128(marks, b);
    return static_cast<unsigned>(_mm_movemask_epi8(marks));
  };
  if (end - p >= 16) {
    for (; end - p >= 16; p += 16) {
      if (const unsigned mask = stops(p); mask != 0) return p + std::countr_zero(mask);
    }
    // The last few bytes as the end of a 16-byte load that overlaps bytes already seen.
    if (p == end) return end;
    const auto seen = static_cast<unsigned>(16 - (end - p));
    const unsigned mask = stops(end - 16) >> seen;
    return mask != 0 ? p + std::countr_zero(mask) : end;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // Borrows may mark bytes above a true match, never below one, so the lowest mark is the
      // first stop.
      uint64_t marks = 0;
      if constexpr ((kClasses & kStopControls) != 0) marks |= (w - kOnes * 0x20) & ~w & kHighs;
      if constexpr ((kClasses & kStopHigh) != 0) marks |= w & kHighs;
      const auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
      ((marks |= zero_bytes(w ^ (kOnes * static_cast<unsigned char>(kStops)))), ...);
      if (marks != 0) return p + std::countr_zero(marks) / 8;
    }
  }
#endif
  while (p < end && !kStopTable<kClasses, kStops...>[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace stage_wall::text
