#include "internal/services/schedule_storage/quick_read.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/services/schedule_storage/keys.h"
#include "internal/text/json.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace stage_wall::schedule_storage {
namespace {

// The quick reading: a file as the encoder writes it, read in one pass over its bytes with no tree
// built, each text without an escape handed over as a view of the file's bytes. It takes a
// file only when it can vouch that the parser takes it as well and that the full reading reads it
// the same: the file is valid UTF-8 and holds only the known members, with texts and nulls where
// they belong, one list of performances per day, white space between. On anything else (a member
// it does not know, a number or a deeper value, a fault of any kind, a top level other than an
// array) it gives up, and the full reading reads the file again from its start, with every rule
// and every message of its own.

// The first byte in [p, end) that a text cannot hold as it is (a quotation mark, a backslash or a
// control character), or `end`.
const char* FindSpecial(const char* p, const char* end) {
  return text::SkipPlain<text::kStopControls, '"', '\\'>(p, end);
}

// Appends code point `c` (not a surrogate, at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xc0 | c >> 6), static_cast<char>(0x80 | (c & 0x3f))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xe0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3f)),
                      static_cast<char>(0x80 | (c & 0x3f))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xf0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3f)),
                      static_cast<char>(0x80 | (c >> 6 & 0x3f)),
                      static_cast<char>(0x80 | (c & 0x3f))};
    out.append(b, 4);
  }
}

// True when the `n` bytes at `a` and `b` are equal; `n` known when compiling, and `b` a literal
// mostly, so that this is a few loads and comparisons of words.
template <size_t n>
bool Equal(const char* a, const char* b) {
  if constexpr (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y && Equal<n - 8>(a + 8, b + 8);
  } else if constexpr (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x == y && Equal<n - 4>(a + 4, b + 4);
  } else if constexpr (n >= 1) {
    return *a == *b && Equal<n - 1>(a + 1, b + 1);
  } else {
    return true;
  }
}

class QuickReader {
 public:
  // `texts` receives the texts that hold escapes, decoded.
  QuickReader(std::string_view bytes, std::string& texts, IScheduleSink& sink)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), texts_(texts), sink_(sink) {}

  // False when the file is to be read in full instead; the sink may hold a part of it then.
  bool Days() {
    const size_t size = static_cast<size_t>(end_ - p_);
    if (size > simdjson::SIMDJSON_MAXSIZE_BYTES || !text::IsValidUtf8(std::string_view(p_, size))) {
      return false;
    }
    texts_.clear();
    // Decoding only ever shortens a text, so the decoded texts fit in the file's size: once
    // reserved, the buffer never moves and the views into it stay valid.
    texts_room_ = size;
    if (!Objects([&] { return Day(); })) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && text::IsJsonSpace(*p_)) ++p_;
  }

  // Takes the next token when it is `c`.
  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Takes the next token when it is null. Whatever follows it must be a token of its own: the
  // reading fails on a letter that would make it a longer word.
  bool TakeNull() {
    SkipSpace();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }

  // An object whose keys are matched to `kNames` as MatchKey does: `member(key)` reads each
  // member's value, `key` being the index of its name or -1.
  template <const auto& kNames, typename Fn>
  bool Members(Fn member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    size_t at = 0;
    do {
      int key = -1;
      if (!Key<kNames>(at++, key, std::make_index_sequence<kNames.size()>()) || !member(key)) {
        return false;
      }
    } while (Take(','));
    return Take('}');
  }

  // A member's key and the colon after it. The encoder writes the members in the order of
  // `kNames`, so the name expected at member `at` is compared first, in place.
  template <const auto& kNames, size_t... I>
  bool Key(size_t at, int& key, std::index_sequence<I...>) {
    SkipSpace();
    if (((at == I && QuotedName<kNames[I].size()>(kNames[I].data()) &&
          (key = static_cast<int>(I), true)) ||
         ...)) {
      return Take(':');
    }
    std::string_view text;
    if (!Text(text)) return false;
    key = MatchKey(text, kNames);
    return Take(':');
  }

  // Takes `name` in quotation marks when the bytes at the cursor are exactly that.
  template <size_t n>
  bool QuotedName(const char* name) {
    if (static_cast<size_t>(end_ - p_) < n + 2 || p_[0] != '"' || !Equal<n>(p_ + 1, name) ||
        p_[n + 1] != '"') {
      return false;
    }
    p_ += n + 2;
    return true;
  }

  // Takes `literal` when the bytes at the cursor are exactly it.
  template <size_t N>
  bool TakeLiteral(const char (&literal)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || !Equal<n>(p_, literal)) return false;
    p_ += n;
    return true;
  }

  // An array whose elements are null, skipped, or what `object()` reads.
  template <typename Fn>
  bool Objects(Fn object) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    do {
      SkipSpace();
      if (p_ != end_ && *p_ == 'n' ? !TakeNull() : !object()) return false;
    } while (Take(','));
    return Take(']');
  }

  // A text member's value; null leaves `field` as it is.
  bool TextOrNull(std::string_view& field) {
    SkipSpace();
    return p_ != end_ && *p_ == 'n' ? TakeNull() : Text(field);
  }

  bool Text(std::string_view& text) { return Take('"') && TextRest(text); }

  // The rest of a text whose opening quotation mark has been taken.
  bool TextRest(std::string_view& text) {
    const char* const start = p_;
    const char* const at = FindSpecial(start, end_);
    if (at != end_ && *at == '"') {
      text = std::string_view(start, static_cast<size_t>(at - start));
      p_ = at + 1;
      return true;
    }
    return Decode(start, text);
  }

  // A text with an escape, from `p` (just after its opening quotation mark), decoded into
  // `texts_`. False for a control character, an escape JSON does not have, or a surrogate outside
  // a pair (which the full reading reads as U+FFFD).
  bool Decode(const char* p, std::string_view& text) {
    if (texts_.capacity() < texts_room_) texts_.reserve(texts_room_);
    const size_t begin = texts_.size();
    for (;;) {
      const char* const at = FindSpecial(p, end_);
      if (at == end_ || static_cast<unsigned char>(*at) < 0x20) return false;
      // The buffer must never move (see Days); a text that would not fit is left to the full
      // reading rather than trusted to the count.
      if (texts_.capacity() - texts_.size() < static_cast<size_t>(at - p) + 4) return false;
      texts_.append(p, at);
      if (*at == '"') {
        p_ = at + 1;
        text = std::string_view(texts_).substr(begin);
        return true;
      }
      if (end_ - at < 2) return false;
      p = at + 2;
      switch (at[1]) {
        case '"':
        case '\\':
        case '/':
          texts_.push_back(at[1]);
          continue;
        case 'b':
          texts_.push_back('\b');
          continue;
        case 'f':
          texts_.push_back('\f');
          continue;
        case 'n':
          texts_.push_back('\n');
          continue;
        case 'r':
          texts_.push_back('\r');
          continue;
        case 't':
          texts_.push_back('\t');
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      uint32_t code = 0, low = 0;
      if (end_ - p < 4 || !text::ParseHex4(p, code)) return false;
      p += 4;
      if (code >= 0xdc00 && code <= 0xdfff) return false;
      if (code >= 0xd800 && code <= 0xdbff) {
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !text::ParseHex4(p + 2, low) ||
            low < 0xdc00 || low > 0xdfff) {
          return false;
        }
        p += 6;
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      }
      AppendUtf8(texts_, code);
    }
  }

  bool Day() {
    models::DateTime date;
    bool seen_performances = false, has_performances = false;
    sink_.BeginDay();
    const bool read = Members<kDayKeys>([&](int key) {
      switch (key) {
        case kDate: {
          std::string_view text;
          SkipSpace();
          if (p_ != end_ && *p_ == 'n') return TakeNull();
          if (!Text(text)) return false;
          absl::StatusOr<models::DateTime> parsed = models::ParseRFC3339(text);
          if (!parsed.ok()) return false;
          date = *parsed;
          return true;
        }
        case kPerformances:
          // With a second list, which one counts is the full reading's to settle.
          if (seen_performances) return false;
          seen_performances = true;
          SkipSpace();
          if (p_ != end_ && *p_ == 'n') return TakeNull();
          has_performances = true;
          return Objects([&] { return Performance(); });
        default:
          return false;
      }
    });
    if (!read) return false;
    sink_.EndDay(date, has_performances);
    return true;
  }

  // A performance laid out as the encoder writes it: the bytes between its texts are fixed.
  bool EncodedPerformance(std::array<std::string_view, kPerformanceKeys.size()>& texts) {
    if (!TakeLiteral("{\"time_collection\":\"") || !TextRest(texts[kTimeCollection]) ||
        !TakeLiteral(",\"time_start\":\"") || !TextRest(texts[kTimeStart]) ||
        !TakeLiteral(",\"place\":\"") || !TextRest(texts[kPlace]) || !TakeLiteral(",\"name\":\"") ||
        !TextRest(texts[kName]) || !TakeLiteral(",\"numbers\":[")) {
      return false;
    }
    if (!TakeLiteral("]")) {
      do {
        std::string_view name;
        if (!TakeLiteral("{\"name\":\"") || !TextRest(name) || !TakeLiteral("}")) return false;
        numbers_.push_back(name);
      } while (TakeLiteral(","));
      if (!TakeLiteral("]")) return false;
    }
    return TakeLiteral(",\"costumes\":\"") && TextRest(texts[kCostumes]) && TakeLiteral("}");
  }

  bool Performance() {
    std::array<std::string_view, kPerformanceKeys.size()> texts;  // by PerformanceKey
    numbers_.clear();
    // Nothing reaches the sink before the performance is read whole, so a performance laid out
    // otherwise is read again, token by token, from where it starts.
    const char* const start = p_;
    const size_t decoded = texts_.size();
    if (!EncodedPerformance(texts)) {
      p_ = start;
      texts_.resize(decoded);
      texts = {};
      numbers_.clear();
      const bool read = Members<kPerformanceKeys>([&](int k) {
        if (k < 0) return false;
        if (k != kNumbers) return TextOrNull(texts[k]);
        numbers_.clear();
        SkipSpace();
        return p_ != end_ && *p_ == 'n' ? TakeNull() : Objects([&] { return Number(); });
      });
      if (!read) return false;
    }
    sink_.AddPerformance(ViewOf(texts, numbers_));
    return true;
  }

  bool Number() {
    std::string_view name;
    const bool read = Members<kNumberKeys>([&](int key) { return key == 0 && TextOrNull(name); });
    if (!read) return false;
    numbers_.push_back(name);
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string& texts_;
  size_t texts_room_ = 0;
  IScheduleSink& sink_;
  std::vector<std::string_view> numbers_;  // of the performance being read
};

}  // namespace

bool ReadQuickly(std::string_view bytes, std::string& texts, IScheduleSink& sink) {
  return QuickReader(bytes, texts, sink).Days();
}

}  // namespace stage_wall::schedule_storage
