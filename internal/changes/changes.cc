// The change set between two schedules: performances paired by identity, then by name within a
// day (a new place), then by name across days (a move); what is left was added or removed.
#include "internal/changes/changes.h"

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "internal/text/json.h"
#include "internal/text/utf8.h"

namespace stage_wall::changes {

namespace {

// Text as the schedule file keeps it: each byte that is not well-formed UTF-8 as U+FFFD. The
// import hands over the sheet's bytes, readers of the file see them repaired; both must name a
// performance alike.
std::string Stored(std::string_view s) {
  if (text::IsValidUtf8(s)) return std::string(s);
  std::string out;
  text::AppendReplacingInvalidUtf8(out, s);
  return out;
}

// A value as people see it on the wall and in the calendar: without the blanks around it.
std::string Shown(std::string_view s) { return Stored(text::TrimWhiteSpace(s)); }

// The numbers as the page lists them: each without its blanks, empty ones left out.
std::string ShownNumbers(const std::vector<models::Number>& numbers) {
  std::string out;
  for (const models::Number& n : numbers) {
    const std::string_view name = text::TrimWhiteSpace(n.Name);
    if (name.empty()) continue;
    if (!out.empty()) out.append(", ");
    out.append(Stored(name));
  }
  return out;
}

std::string ShownValue(const models::DayPerformance& p, Field field) {
  switch (field) {
    case Field::kTimeCollection:
      return Shown(p.TimeCollection);
    case Field::kTimeStart:
      return Shown(p.TimeStart);
    case Field::kPlace:
      return Shown(p.Place);
    case Field::kNumbers:
      return ShownNumbers(p.Numbers);
    case Field::kCostumes:
      return Shown(p.Costumes);
  }
  return {};
}

// The values people would see differ in, in the order of the fields.
std::vector<FieldChange> Compare(const models::DayPerformance& before,
                                 const models::DayPerformance& after) {
  std::vector<FieldChange> out;
  for (Field field : {Field::kTimeCollection, Field::kTimeStart, Field::kPlace, Field::kNumbers,
                      Field::kCostumes}) {
    std::string was = ShownValue(before, field), now = ShownValue(after, field);
    if (was != now) out.push_back({field, std::move(was), std::move(now)});
  }
  return out;
}

struct Item {
  PerformanceRef ref;
  const models::DayPerformance* performance;
  std::string name;  // as shown, for pairing by name
};

std::vector<Item> Flatten(const std::vector<models::Day>& days) {
  std::vector<Item> items;
  for (const models::Day& day : days) {
    if (!day.Performances) continue;
    for (const models::DayPerformance& p : *day.Performances) {
      items.push_back({PerformanceRef::Of(day, p), &p, Shown(p.Name)});
    }
  }
  return items;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Pairs each unpaired item of `after` with the first unpaired one of `before` that has the same
// key, in order, so that repeated performances pair one by one.
template <typename KeyOf>
void Pair(const std::vector<Item>& before, const std::vector<Item>& after,
          std::vector<size_t>& partner, std::vector<bool>& taken, KeyOf key_of) {
  std::map<std::string, std::deque<size_t>> waiting;
  for (size_t j = 0; j < before.size(); ++j) {
    if (!taken[j]) waiting[key_of(before[j])].push_back(j);
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (partner[i] != kNone) continue;
    auto it = waiting.find(key_of(after[i]));
    if (it == waiting.end() || it->second.empty()) continue;
    partner[i] = it->second.front();
    it->second.pop_front();
    taken[partner[i]] = true;
  }
}

}  // namespace

PerformanceRef PerformanceRef::Of(const models::Day& day,
                                  const models::DayPerformance& performance) {
  PerformanceRef ref{
      .date = "", .name = Stored(performance.Name), .place = Stored(performance.Place)};
  if (!day.Date.IsZero()) {
    const absl::CivilDay date(day.Date.Civil().cs);
    ref.date = absl::StrFormat("%04d-%02d-%02d", date.year(), date.month(), date.day());
  }
  return ref;
}

std::string PerformanceRef::Key() const {
  // "2025-03-08/7:Концерт/3:Зал": what the calendar hashes into the event's UID.
  const std::string name_size = std::to_string(name.size()),
                    place_size = std::to_string(place.size());
  std::string key;
  key.reserve(date.size() + name_size.size() + name.size() + place_size.size() + place.size() + 4);
  key.append(date).append("/").append(name_size).append(":").append(name);
  key.append("/").append(place_size).append(":").append(place);
  return key;
}

std::string_view FieldName(Field field) {
  switch (field) {
    case Field::kTimeCollection:
      return "timeCollection";
    case Field::kTimeStart:
      return "timeStart";
    case Field::kPlace:
      return "place";
    case Field::kNumbers:
      return "numbers";
    case Field::kCostumes:
      return "costumes";
  }
  return "";
}

std::string_view FieldLabel(Field field) {
  switch (field) {
    case Field::kTimeCollection:
      return "сбор";
    case Field::kTimeStart:
      return "начало";
    case Field::kPlace:
      return "место";
    case Field::kNumbers:
      return "номера";
    case Field::kCostumes:
      return "костюмы";
  }
  return "";
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kAdded:
      return "added";
    case Kind::kRemoved:
      return "removed";
    case Kind::kMoved:
      return "moved";
    case Kind::kChanged:
      return "changed";
  }
  return "";
}

std::vector<Change> Diff(const std::vector<models::Day>& before,
                         const std::vector<models::Day>& after) {
  const std::vector<Item> was = Flatten(before), now = Flatten(after);
  std::vector<size_t> partner(now.size(), kNone);
  std::vector<bool> taken(was.size(), false);
  // The same performance; then the same name on the same day (its place changed); then the same
  // name on another day (it moved).
  Pair(was, now, partner, taken, [](const Item& x) { return x.ref.Key(); });
  Pair(was, now, partner, taken, [](const Item& x) { return x.ref.date + '\n' + x.name; });
  Pair(was, now, partner, taken, [](const Item& x) { return x.name; });

  std::vector<Change> out;
  for (size_t i = 0; i < now.size(); ++i) {
    if (partner[i] == kNone) {
      out.push_back({.kind = Kind::kAdded, .performance = now[i].ref, .was = {}, .fields = {}});
      continue;
    }
    const Item& old = was[partner[i]];
    if (old.ref == now[i].ref && *old.performance == *now[i].performance) continue;
    Change change{.kind = old.ref.date == now[i].ref.date ? Kind::kChanged : Kind::kMoved,
                  .performance = now[i].ref,
                  .was = old.ref != now[i].ref ? std::optional(old.ref) : std::nullopt,
                  .fields = Compare(*old.performance, *now[i].performance)};
    // Blanks around a name or a place renew the identity but show nothing new.
    if (change.kind == Kind::kChanged && change.fields.empty()) continue;
    out.push_back(std::move(change));
  }
  for (size_t j = 0; j < was.size(); ++j) {
    if (taken[j]) continue;
    out.push_back({.kind = Kind::kRemoved, .performance = was[j].ref, .was = {}, .fields = {}});
  }
  return out;
}

void AppendPerformanceRefJSON(std::string& out, const PerformanceRef& ref) {
  out.append("{\"date\":");
  text::AppendJsonString(out, ref.date, text::JsonPolicy::kFile);
  out.append(",\"name\":");
  text::AppendJsonString(out, ref.name, text::JsonPolicy::kFile);
  out.append(",\"place\":");
  text::AppendJsonString(out, ref.place, text::JsonPolicy::kFile);
  out.push_back('}');
}

void AppendChangeJSON(std::string& out, const Change& change, AbsentWas absent_was) {
  out.append("{\"kind\":");
  text::AppendJsonString(out, KindName(change.kind), text::JsonPolicy::kFile);
  out.append(",\"performance\":");
  AppendPerformanceRefJSON(out, change.performance);
  if (change.was) {
    out.append(",\"was\":");
    AppendPerformanceRefJSON(out, *change.was);
  } else if (absent_was == AbsentWas::kNull) {
    out.append(",\"was\":null");
  }
  out.append(",\"fields\":[");
  for (size_t i = 0; i < change.fields.size(); ++i) {
    const FieldChange& f = change.fields[i];
    if (i > 0) out.push_back(',');
    out.append("{\"field\":");
    text::AppendJsonString(out, FieldName(f.field), text::JsonPolicy::kFile);
    out.append(",\"before\":");
    text::AppendJsonString(out, f.before, text::JsonPolicy::kFile);
    out.append(",\"after\":");
    text::AppendJsonString(out, f.after, text::JsonPolicy::kFile);
    out.push_back('}');
  }
  out.append("]}");
}

const PerformanceHistory* JournalView::Find(const PerformanceRef& performance) const {
  auto it = performances.find(performance.Key());
  return it == performances.end() ? nullptr : &it->second;
}

}  // namespace stage_wall::changes
