// The schedule's JSON codec: the encoder (in the file's form and in the web pages' form), the
// decoder's choice between the quick and the full reading, and the sink that builds the records.
// The encoder stays in one translation unit with the decoder: compiled alone, GCC 12 inlines less
// of its string appends, and BM_Encode in storage_bench measured 9% slower.
#include "internal/store/codec.h"

#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/store/full_read.h"
#include "internal/store/quick_read.h"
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

void AppendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

void AppendWellFormedString(std::string& out, std::string_view s) {
  text::AppendWellFormedJsonString<text::JsonPolicy::kFile>(out, s);
}

// The two forms differ in the time members' names and in how an absent performance list is
// written.
enum class Form { kFile, kWeb };

template <Form kForm, void (*AppendText)(std::string&, std::string_view)>
void AppendPerformance(std::string& out, const DayPerformance& p) {
  out.append(kForm == Form::kFile ? "{\"time_collection\":" : "{\"timeCollection\":");
  AppendText(out, p.TimeCollection);
  out.append(kForm == Form::kFile ? ",\"time_start\":" : ",\"timeStart\":");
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

template <Form kForm, void (*AppendText)(std::string&, std::string_view)>
absl::Status Encode(const std::vector<Day>& days, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& day = days[i];
    if (i > 0) out.push_back(',');
    out.append("{\"date\":\"");
    if (absl::Status s = models::AppendRFC3339(day.Date, out); !s.ok()) return s;
    out.append("\",\"performances\":");
    if (!day.Performances) {
      out.append(kForm == Form::kFile ? "null" : "[]");
    } else {
      out.push_back('[');
      for (size_t j = 0; j < day.Performances->size(); ++j) {
        if (j > 0) out.push_back(',');
        AppendPerformance<kForm, AppendText>(out, (*day.Performances)[j]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back(']');
  return absl::OkStatus();
}

template <Form kForm>
absl::Status EncodeIn(const std::vector<Day>& days, std::string& out) {
  const size_t start = out.size();
  if (absl::Status s = Encode<kForm, AppendWellFormedString>(days, out); !s.ok()) {
    out.resize(start);
    return s;
  }
  // The markup is ASCII, so the document is well-formed UTF-8 exactly when every text is. When
  // one is not, the careful encoder writes its invalid bytes as \ufffd.
  if (!text::IsValidUtf8(std::string_view(out).substr(start))) {
    out.resize(start);
    (void)Encode<kForm, AppendString>(days, out);
  }
  return absl::OkStatus();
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

absl::Status DecodeSchedule(Reader& reader, IScheduleSink& sink) {
  sink.ExpectFile(reader.bytes.size());
  if (ReadQuickly(reader.bytes, reader.texts, sink)) return absl::OkStatus();
  sink.Restart();
  return ReadFully(reader, sink);
}

absl::Status DecodeSchedule(std::string_view bytes, IScheduleSink& sink) {
  Lease lease;
  return DecodeSchedule(CopyInto(lease, bytes), sink);
}

absl::StatusOr<std::vector<Day>> DecodeSchedule(std::string_view bytes) {
  DayBuilder builder;
  if (absl::Status s = DecodeSchedule(bytes, builder); !s.ok()) return s;
  return std::move(builder.days());
}

absl::Status EncodeSchedule(const std::vector<Day>& days, std::string& out) {
  return EncodeIn<Form::kFile>(days, out);
}

absl::Status EncodeScheduleForWeb(const std::vector<Day>& days, std::string& out) {
  return EncodeIn<Form::kWeb>(days, out);
}

}  // namespace stage_wall::store
