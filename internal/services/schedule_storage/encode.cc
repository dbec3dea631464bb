// The schedule's JSON encoder: days written as one line of JSON, members in their fixed order, in
// the file's form or in the web pages' form.
#include <string>
#include <vector>

#include "internal/services/schedule_storage/codec.h"
#include "internal/text/json.h"
#include "internal/text/utf8.h"

namespace stage_wall::schedule_storage {
namespace {

using models::Day;
using models::DayPerformance;

void AppendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

void AppendWellFormedString(std::string& out, std::string_view s) {
  text::AppendWellFormedJsonString<text::JsonPolicy::kFile>(out, s);
}

// What tells the two forms apart: the time members' names, and an absent performance list.
struct Form {
  std::string_view time_collection;  // the first member's opening, "{" included
  std::string_view time_start;       // the second member's opening, "," included
  std::string_view absent_performances;
};
constexpr Form kFileForm = {"{\"time_collection\":", ",\"time_start\":", "null"};
constexpr Form kWebForm = {"{\"timeCollection\":", ",\"timeStart\":", "[]"};

template <const Form& kForm, void (*AppendText)(std::string&, std::string_view)>
void AppendPerformance(std::string& out, const DayPerformance& p) {
  out.append(kForm.time_collection);
  AppendText(out, p.TimeCollection);
  out.append(kForm.time_start);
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

template <const Form& kForm, void (*AppendText)(std::string&, std::string_view)>
absl::Status Encode(const std::vector<Day>& days, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& day = days[i];
    if (i > 0) out.push_back(',');
    out.append("{\"date\":\"");
    if (absl::Status s = models::AppendRFC3339(day.Date, out); !s.ok()) return s;
    out.append("\",\"performances\":");
    if (!day.Performances) {
      out.append(kForm.absent_performances);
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

template <const Form& kForm>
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

}  // namespace

absl::Status EncodeSchedule(const std::vector<Day>& days, std::string& out) {
  return EncodeIn<kFileForm>(days, out);
}

absl::Status EncodeScheduleForWeb(const std::vector<Day>& days, std::string& out) {
  return EncodeIn<kWebForm>(days, out);
}

}  // namespace stage_wall::schedule_storage
