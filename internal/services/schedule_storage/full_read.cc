#include "internal/services/schedule_storage/full_read.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "internal/services/schedule_storage/json_rewrite.h"
#include "internal/services/schedule_storage/keys.h"
#include "internal/text/utf8.h"

namespace stage_wall::schedule_storage {
namespace {

namespace dom = simdjson::dom;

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

}  // namespace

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

}  // namespace stage_wall::schedule_storage
