#include "internal/store/codec.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "internal/store/json_rewrite.h"
#include "internal/store/reader_pool.h"
#include "internal/text/case.h"
#include "internal/text/json.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace stage_wall::store {
namespace {

using models::Day;
using models::DayPerformance;
using models::Number;
namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------------------------
// Encoding

void AppendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

void AppendWellFormedString(std::string& out, std::string_view s) {
  text::AppendWellFormedJsonString<text::JsonPolicy::kFile>(out, s);
}

template <void (*AppendText)(std::string&, std::string_view)>
void AppendPerformance(std::string& out, const DayPerformance& p) {
  out.append("{\"time_collection\":");
  AppendText(out, p.TimeCollection);
  out.append(",\"time_start\":");
  AppendText(out, p.TimeStart);
  out.append(",\"place\":");
  AppendText(out, p.Place);
  out.append(",\"name\":");
  AppendText(out, p.Name);
  out.append(",\"numbers\":[");
  for (size_t i = 0; i < p.Numbers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    AppendText(out, p.Numbers[i].Name);
    out.push_back('}');
  }
  out.append("],\"costumes\":");
  AppendText(out, p.Costumes);
  out.push_back('}');
}

template <void (*AppendText)(std::string&, std::string_view)>
absl::Status Encode(const std::vector<Day>& days, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& day = days[i];
    if (i > 0) out.push_back(',');
    out.append("{\"date\":\"");
    if (absl::Status s = models::AppendRFC3339(day.Date, out); !s.ok()) return s;
    out.append("\",\"performances\":");
    if (!day.Performances) {
      out.append("null");
    } else {
      out.push_back('[');
      for (size_t j = 0; j < day.Performances->size(); ++j) {
        if (j > 0) out.push_back(',');
        AppendPerformance<AppendText>(out, (*day.Performances)[j]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back(']');
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Decoding

// The field a member's key selects: an exact match first, then one equal but for letter case.
// The names of one object differ in length, so the exact match needs one comparison at most, of a
// length known when compiling.
template <size_t N, size_t... I>
int ExactKey(std::string_view key, const std::array<std::string_view, N>& names,
             std::index_sequence<I...>) {
  int found = -1;
  (void)((key.size() == names[I].size() &&
          std::memcmp(key.data(), names[I].data(), names[I].size()) == 0 &&
          (found = static_cast<int>(I), true)) ||
         ...);
  return found;
}

template <size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  if (int exact = ExactKey(key, names, std::make_index_sequence<N>()); exact >= 0) return exact;
  for (size_t i = 0; i < N; ++i) {
    if (text::FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

template <size_t N>
constexpr bool LengthsDiffer(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i].size() == names[j].size()) return false;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 2> kDayKeys = {"date", "performances"};
enum DayKey { kDate, kPerformances };
constexpr std::array<std::string_view, 6> kPerformanceKeys = {
    "time_collection", "time_start", "place", "name", "numbers", "costumes"};
enum PerformanceKey { kTimeCollection, kTimeStart, kPlace, kName, kNumbers, kCostumes };
constexpr std::array<std::string_view, 1> kNumberKeys = {"name"};
// A performance's texts, by PerformanceKey, and its numbers as the sink takes them.
PerformanceView ViewOf(const std::array<std::string_view, kPerformanceKeys.size()>& texts,
                       const std::vector<std::string_view>& numbers) {
  return PerformanceView{
      .TimeCollection = texts[kTimeCollection],
      .TimeStart = texts[kTimeStart],
      .Place = texts[kPlace],
      .Name = texts[kName],
      .Costumes = texts[kCostumes],
      .Numbers = numbers,
  };
}

static_assert(LengthsDiffer(kDayKeys) && LengthsDiffer(kPerformanceKeys));

std::string_view TypeName(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "a number";
  }
}

// Where in the file a value sits, for error messages; built only when one is reported.
struct Where {
  static constexpr size_t kNone = SIZE_MAX;
  size_t day = kNone, performance = kNone, number = kNone;

  // "day 2, performance 1: ", or "" at the top level.
  std::string Prefix() const {
    std::string s;
    for (auto [name, index] : {std::pair{"day", day}, std::pair{"performance", performance},
                               std::pair{"number", number}}) {
      if (index == kNone) break;
      absl::StrAppendFormat(&s, "%s%s %d", s.empty() ? "" : ", ", name, index + 1);
    }
    if (!s.empty()) s.append(": ");
    return s;
  }
};

absl::Status WrongType(const Where& where, std::string_view key, dom::element e,
                       std::string_view want) {
  return absl::InvalidArgumentError(absl::StrFormat("schedule file: %s\"%s\" is %s, want %s",
                                                    where.Prefix(), key, TypeName(e), want));
}

// A text member; null leaves the field as it is. The text stays in the parser until the record
// that holds it is built.
absl::Status ReadText(dom::element e, std::string_view& field, const Where& where,
                      std::string_view key) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    field = s;
    return absl::OkStatus();
  }
  if (e.is_null()) return absl::OkStatus();
  return WrongType(where, key, e, "a string");
}

// Array elements: null ones are skipped (a hand-edited file may hold them), anything else but an
// object fails.
template <typename Fn>
absl::Status ForEachObject(dom::array array, const Where& where, std::string_view what, Fn fn) {
  size_t index = 0;
  for (dom::element e : array) {
    const size_t at = index++;
    dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      if (e.is_null()) continue;
      return absl::InvalidArgumentError(
          absl::StrFormat("schedule file: %s%s %d is %s, want an object", where.Prefix(), what,
                          at + 1, TypeName(e)));
    }
    if (absl::Status s = fn(object, at); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// Drops what it is given: the sink of a member that a later member of the same key replaces.
class NullSink final : public IScheduleSink {
 public:
  void Restart() override {}
  void BeginDay() override {}
  void AddPerformance(const PerformanceView&) override {}
  void EndDay(const models::DateTime&, bool) override {}
};

// One walk over a parsed file. Members are read in file order, and a later member of a field wins
// over an earlier one, as when each is assigned in turn; every member is checked all the same.
class Walk {
 public:
  explicit Walk(IScheduleSink& sink) : sink_(sink) {}

  absl::Status Days(dom::element root) {
    if (root.is_null()) return absl::OkStatus();
    dom::array array;
    if (root.get_array().get(array) != simdjson::SUCCESS) {
      return absl::InvalidArgumentError(
          absl::StrFormat("schedule file: the top level is %s, want an array", TypeName(root)));
    }
    return ForEachObject(array, Where{}, "day", [&](dom::object object, size_t index) {
      return Day(object, Where{.day = index});
    });
  }

 private:
  absl::Status Day(dom::object object, Where where) {
    // Only the last "performances" member reaches the sink.
    int last = -1, at = 0;
    for (dom::key_value_pair member : object) {
      if (MatchKey(member.key, kDayKeys) == kPerformances) last = at;
      ++at;
    }
    models::DateTime date;
    bool has_performances = false;
    sink_.BeginDay();
    at = 0;
    for (dom::key_value_pair member : object) {
      const bool final = at++ == last;
      switch (MatchKey(member.key, kDayKeys)) {
        case kDate: {
          if (member.value.is_null()) continue;
          std::string_view text;
          if (member.value.get_string().get(text) != simdjson::SUCCESS) {
            return WrongType(where, "date", member.value, "a string");
          }
          absl::StatusOr<models::DateTime> parsed = models::ParseRFC3339(text);
          if (!parsed.ok()) {
            return absl::InvalidArgumentError(
                absl::StrFormat("schedule file: %s%s", where.Prefix(), parsed.status().message()));
          }
          date = *parsed;
          continue;
        }
        case kPerformances: {
          if (member.value.is_null()) continue;  // absent, unless a later member says otherwise
          dom::array array;
          if (member.value.get_array().get(array) != simdjson::SUCCESS) {
            return WrongType(where, "performances", member.value, "an array");
          }
          has_performances = has_performances || final;
          IScheduleSink& to = final ? sink_ : null_sink_;
          absl::Status s =
              ForEachObject(array, where, "performance", [&](dom::object p, size_t index) {
                where.performance = index;
                return Performance(p, to, where);
              });
          if (!s.ok()) return s;
          where.performance = Where::kNone;
          continue;
        }
        default:
          continue;
      }
    }
    sink_.EndDay(date, has_performances);
    return absl::OkStatus();
  }

  absl::Status Performance(dom::object object, IScheduleSink& to, const Where& where) {
    std::array<std::string_view, kPerformanceKeys.size()> texts;  // by PerformanceKey
    numbers_.clear();
    for (dom::key_value_pair member : object) {
      const int key = MatchKey(member.key, kPerformanceKeys);
      if (key < 0) continue;
      if (key == kNumbers) {
        numbers_.clear();
        if (member.value.is_null()) continue;
        dom::array array;
        if (member.value.get_array().get(array) != simdjson::SUCCESS) {
          return WrongType(where, "numbers", member.value, "an array");
        }
        if (absl::Status s = Numbers(array, where); !s.ok()) return s;
        continue;
      }
      if (absl::Status s = ReadText(member.value, texts[key], where, kPerformanceKeys[key]);
          !s.ok()) {
        return s;
      }
    }
    to.AddPerformance(ViewOf(texts, numbers_));
    return absl::OkStatus();
  }

  absl::Status Numbers(dom::array array, Where where) {
    return ForEachObject(array, where, "number", [&](dom::object object, size_t index) {
      where.number = index;
      std::string_view name;
      for (dom::key_value_pair member : object) {
        if (MatchKey(member.key, kNumberKeys) == 0) {
          if (absl::Status s = ReadText(member.value, name, where, "name"); !s.ok()) return s;
        }
      }
      numbers_.push_back(name);
      return absl::OkStatus();
    });
  }

  IScheduleSink& sink_;
  NullSink null_sink_;
  std::vector<std::string_view> numbers_;  // of the performance being read
};

// ---------------------------------------------------------------------------------------------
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

// Parses `bytes` (with the parser's padding spare). A file the parser refuses for its encoding is
// read with each invalid byte as U+FFFD; a valid JSON text that it refuses (a number beyond its
// range, a lone surrogate escape, nesting deeper than it goes) is read rewritten so that it takes
// it, with the same fields and the same types.
simdjson::error_code Parse(dom::parser& parser, std::string& bytes, dom::element& root) {
  simdjson::error_code err = parser.parse(bytes).get(root);
  // Only a file that fails pays for the repairs.
  if (err == simdjson::UTF8_ERROR) {
    std::string repaired;
    repaired.reserve(bytes.size() + bytes.size() / 2 + simdjson::SIMDJSON_PADDING);
    text::AppendReplacingInvalidUtf8(repaired, bytes);
    bytes.swap(repaired);
    bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
    err = parser.parse(bytes).get(root);
  }
  if (err != simdjson::SUCCESS) {
    std::string rewritten;
    if (RewriteForParser(bytes, rewritten)) {
      rewritten.reserve(rewritten.size() + simdjson::SIMDJSON_PADDING);
      dom::element again;
      if (parser.parse(rewritten).get(again) == simdjson::SUCCESS) {
        bytes.swap(rewritten);
        root = again;
        return simdjson::SUCCESS;
      }
    }
  }
  return err;
}

// The full reading: the whole file parsed into a tree, which the walk then reads.
absl::Status ReadFully(Reader& reader, IScheduleSink& sink) {
  dom::element root;
  if (simdjson::error_code err = Parse(reader.parser, reader.bytes, root);
      err != simdjson::SUCCESS) {
    return absl::InvalidArgumentError(
        absl::StrFormat("schedule file: invalid JSON: %s", simdjson::error_message(err)));
  }
  return Walk(sink).Days(root);
}

// The lease's reader, holding a copy of `bytes` with the parser's padding spare.
Reader& CopyInto(Lease& lease, std::string_view bytes) {
  std::string& copy = lease.reader().bytes;
  copy.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(bytes);
  return lease.reader();
}

}  // namespace

void DayBuilder::Restart() { days_.clear(); }

void DayBuilder::BeginDay() { days_.emplace_back(); }

void DayBuilder::AddPerformance(const PerformanceView& p) {
  std::vector<Number> numbers;
  numbers.reserve(p.Numbers.size());
  for (std::string_view name : p.Numbers) numbers.push_back(Number{std::string(name)});
  auto& list = days_.back().Performances;
  if (!list) list.emplace();
  list->push_back(DayPerformance{
      .TimeCollection = std::string(p.TimeCollection),
      .TimeStart = std::string(p.TimeStart),
      .Place = std::string(p.Place),
      .Name = std::string(p.Name),
      .Numbers = std::move(numbers),
      .Costumes = std::string(p.Costumes),
  });
}

void DayBuilder::EndDay(const models::DateTime& date, bool has_performances) {
  Day& day = days_.back();
  day.Date = date;
  if (has_performances && !day.Performances) day.Performances.emplace();
}

absl::Status EncodeSchedule(const std::vector<Day>& days, std::string& out) {
  const size_t start = out.size();
  if (absl::Status s = Encode<AppendWellFormedString>(days, out); !s.ok()) {
    out.resize(start);
    return s;
  }
  // The markup is ASCII, so the document is well-formed UTF-8 exactly when every text is. When
  // one is not, the careful encoder writes its invalid bytes as \ufffd.
  if (!text::IsValidUtf8(std::string_view(out).substr(start))) {
    out.resize(start);
    (void)Encode<AppendString>(days, out);
  }
  return absl::OkStatus();
}

absl::Status DecodeSchedule(Reader& reader, IScheduleSink& sink) {
  sink.ExpectFile(reader.bytes.size());
  if (QuickReader(reader.bytes, reader.texts, sink).Days()) return absl::OkStatus();
  sink.Restart();
  return ReadFully(reader, sink);
}

absl::Status DecodeSchedule(std::string_view bytes, IScheduleSink& sink) {
  Lease lease;
  return DecodeSchedule(CopyInto(lease, bytes), sink);
}

absl::Status DecodeScheduleFully(std::string_view bytes, IScheduleSink& sink) {
  Lease lease;
  return ReadFully(CopyInto(lease, bytes), sink);
}

absl::StatusOr<std::vector<Day>> DecodeSchedule(std::string_view bytes) {
  DayBuilder builder;
  if (absl::Status s = DecodeSchedule(bytes, builder); !s.ok()) return s;
  return std::move(builder.days());
}

}  // namespace stage_wall::store
