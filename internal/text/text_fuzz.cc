// Holds each fast text routine to a plain reference loop written from the rules alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/text/json.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace {

using namespace stage_wall::text;

// Length of the well-formed sequence at s[i], from the code point's value: 0 when ill-formed.
size_t ReferenceLength(std::string_view s, size_t i) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: D0 96 gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
    cp = cp << 6 | (b & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // below 0x80, so this overlong form is refused, as are surrogates and values past U+10FFFF.
  const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The expected JSON string for either policy, built one character at a time with no runs or block
// scans, so it shares no shortcut with the writer under test.
std::string ReferenceJson(std::string_view s, JsonPolicy policy, bool& valid) {
  std::string out = "\"";
  valid = true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = ReferenceLength(s, i);
    if (n == 0) {
      valid = false;
      out += policy == JsonPolicy::kFile ? std::string("\\ufffd") : std::string(1, s[i]);
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, n);
    i += n;
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      out += '\\';
      out += "btnfr"[c == '\b' ? 0 : c == '\t' ? 1 : c == '\n' ? 2 : c == '\f' ? 3 : 4];
    } else if (c < 0x20 || (policy == JsonPolicy::kFile && (c == '<' || c == '>' || c == '&'))) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (policy == JsonPolicy::kFile && (ch == "\u2028" || ch == "\u2029")) {
      out += ch == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

template <unsigned kClasses, char... kStops>
void CheckScan(std::string_view s) {
  // Starting at up to 20 offsets shifts the text against the 16-byte blocks, so a stop is met at
  // different places in a block and in the overlapping tail. `from` may equal the size, which
  // tests the empty range.
  for (size_t from = 0; from <= s.size() && from < 20; ++from) {
    size_t want = from;
    while (want < s.size() && !IsStop<kClasses, kStops...>(static_cast<unsigned char>(s[want]))) {
      ++want;
    }
    const char* got = SkipPlain<kClasses, kStops...>(s.data() + from, s.data() + s.size());
    if (static_cast<size_t>(got - s.data()) != want) std::abort();
  }
}

}  // namespace

// Works from the bottom up: the scanner, then the UTF-8 routines, then the JSON writers built on
// both. A mismatch aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  CheckScan<kStopControls | kStopHigh, '"', '\\'>(s);
  CheckScan<kStopControls, '"', '\\', '<', '>', '&', '\xE2'>(s);
  CheckScan<kStopHigh>(s);
  CheckScan<kStopNone, ',', '"', '\n', '\r'>(s);

  bool valid = true;
  std::string repaired;
  // One pass over the reference lengths yields both expectations: whether the text is well-formed,
  // and its repaired form with U+FFFD for each bad byte.
  for (size_t i = 0; i < s.size();) {
    const size_t n = ReferenceLength(s, i);
    if (n == 0) {
      valid = false;
      repaired += "\uFFFD";
      ++i;
    } else {
      repaired += s.substr(i, n);
      i += n;
    }
  }
  if (IsValidUtf8(s) != valid) std::abort();
  // Asks at every offset, also inside a sequence, where a continuation byte must give 0.
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t n = ReferenceLength(s, i);
    if (WellFormedLength(s, i) != n) std::abort();
  }
  std::string out;
  AppendReplacingInvalidUtf8(out, s);
  if (out != repaired) std::abort();

  for (JsonPolicy policy : {JsonPolicy::kFile, JsonPolicy::kGateway}) {
    bool want_valid;
    const std::string want = ReferenceJson(s, policy, want_valid);
    std::string got;
    if (AppendJsonString(got, s, policy) != want_valid || got != want) std::abort();
    if (want_valid) {
      std::string fast;
      if (policy == JsonPolicy::kFile) {
        AppendWellFormedJsonString<JsonPolicy::kFile>(fast, s);
      } else {
        AppendWellFormedJsonString<JsonPolicy::kGateway>(fast, s);
      }
      if (fast != want) std::abort();
    }
  }
  return 0;
}
