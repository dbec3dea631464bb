/*
 * Checks how Diff tells two schedules apart, which identity PerformanceRef gives a performance,
 * and the names that kinds and fields are written by. Small builders make days and performances
 * with default values, so a case spells out only what differs. Describe flattens the change set
 * into lines of text, which are compared in order with the lines the case wants. Dates come from
 * local midnights, so the zone is set while the program starts, before a test builds its first
 * day.
 */
#include "internal/changes/changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/civil_time.h"
#include "tests/support/local_zone.h"

namespace stage_wall::changes {
namespace {

using models::Day;
using models::DayPerformance;

// Runs during static initialisation, ahead of the tests. D() takes midnight in
// models::LocalZone(), so the expected dates hang on this; the tests that rely on it assert the
// flag first.
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

// Arguments go by position: a case that varies the costumes has to repeat the place, both times
// and the numbers. P("A", "Зал", "16:30") is the usual «A» with its gathering at 16:30 instead of
// 17:00.
DayPerformance P(std::string name, std::string place = "Зал", std::string gathering = "17:00",
                 std::string start = "18:00", std::vector<std::string> numbers = {"Калинка"},
                 std::string costumes = "сарафаны") {
  DayPerformance p;
  p.TimeCollection = std::move(gathering);
  p.TimeStart = std::move(start);
  p.Place = std::move(place);
  p.Name = std::move(name);
  p.Costumes = std::move(costumes);
  for (std::string& n : numbers) p.Numbers.push_back({std::move(n)});
  return p;
}

// Local midnight of 2025-03-<d>, as the import dates a day.
Day D(int d, std::vector<DayPerformance> performances) {
  // An empty list given here is still a list, unlike the absent one of Day{}; a case below holds
  // both to mean a day without performances.
  return Day{.Date = models::DateTime::Local(
                 absl::FromCivil(absl::CivilDay(2025, 3, d), models::LocalZone())),
             .Performances = std::move(performances)};
}
// A default DateTime is the date for which PerformanceRef::Of gives an empty string.
Day Undated(std::vector<DayPerformance> performances) {
  return Day{models::DateTime(), std::move(performances)};
}

std::string Describe(const PerformanceRef& r) {
  return absl::StrCat(r.date.empty() ? "-" : r.date, " «", r.name, "» @«", r.place, "»");
}

// One line per change: "changed 2025-03-08 «A» @«Зал» (was …): сбор 17:00 → 16:30".
std::vector<std::string> Describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) {
    std::string line = absl::StrCat(std::string(KindName(c.kind)), " ", Describe(c.performance));
    // Printed only when set, so an expected line without "(was …)" also demands that Diff left
    // `was` empty.
    if (c.was) absl::StrAppend(&line, " (was ", Describe(*c.was), ")");
    std::vector<std::string> fields;
    for (const FieldChange& f : c.fields) {
      fields.push_back(
          absl::StrCat(std::string(FieldLabel(f.field)), " ", f.before, " → ", f.after));
    }
    // No colon without fields: a bare move, such as «R» from 9 to 16 March, ends with the bracket
    // of its "was".
    if (!fields.empty()) absl::StrAppend(&line, ": ", absl::StrJoin(fields, "; "));
    out.push_back(line);
  }
  return out;
}

TEST(DiffTest, Cases) {
  ASSERT_TRUE(kMoscow);
  struct Case {
    const char* name;
    std::vector<Day> before, after;
    std::vector<std::string> want;
  };
  // Equal names that moved are paired in order: «R» on 8 and 9 March becomes «R» on 15 and 16
  // March as 8 to 15 and 9 to 16, so only the first pair shows a new start. The last case sets a
  // lone byte FF against EF BF BD, the UTF-8 form of U+FFFD: a name must not count as changed
  // because its bad byte was replaced.
  const Case cases[] = {
      {"the same schedule",
       {D(8, {P("A"), P("B")}), Undated({P("C")})},
       {D(8, {P("A"), P("B")}), Undated({P("C")})},
       {}},
      {"both empty", {}, {}, {}},
      {"a gathering time",
       {D(8, {P("A"), P("B")})},
       {D(8, {P("A"), P("B", "Зал", "16:30")})},
       {"changed 2025-03-08 «B» @«Зал»: сбор 17:00 → 16:30"}},
      {"every field but the place",
       {D(8, {P("A")})},
       {D(8, {P("A", "Зал", "16:00", "17:30", {"Калинка", " Барыня"}, "рубахи")})},
       {"changed 2025-03-08 «A» @«Зал»: сбор 17:00 → 16:00; начало 18:00 → 17:30; номера "
        "Калинка → Калинка, Барыня; костюмы сарафаны → рубахи"}},
      {"numbers shown as the page shows them",
       {D(8, {P("A", "Зал", "17:00", "18:00", {"a", " b", ""})})},
       {D(8, {P("A", "Зал", "17:00", "18:00", {"a", "b"})})},
       {}},
      {"blanks around values people do not see",
       {D(8, {P("A", "Зал", "17:00", "18:00")})},
       {D(8, {P("A", "Зал", " 17:00\n", "18:00 ")})},
       {}},
      {"blanks around a name renew its identity only", {D(8, {P("A")})}, {D(8, {P("A ")})}, {}},
      {"a place on the same day",
       {D(8, {P("A", "Зал")})},
       {D(8, {P("A", "Парк", "16:30")})},
       {"changed 2025-03-08 «A» @«Парк» (was 2025-03-08 «A» @«Зал»): сбор 17:00 → 16:30; место "
        "Зал → Парк"}},
      {"moved to another day, with a new start",
       {D(8, {P("A"), P("B")}), D(9, {P("C")})},
       {D(8, {P("B")}), D(10, {P("A", "Зал", "17:00", "19:00")}), D(9, {P("C")})},
       {"moved 2025-03-10 «A» @«Зал» (was 2025-03-08 «A» @«Зал»): начало 18:00 → 19:00"}},
      {"moved to another day and place",
       {D(8, {P("A", "Зал")})},
       {D(9, {P("A", "Парк")})},
       {"moved 2025-03-09 «A» @«Парк» (was 2025-03-08 «A» @«Зал»): место Зал → Парк"}},
      {"moved off the undated day",
       {Undated({P("A")})},
       {D(9, {P("A")})},
       {"moved 2025-03-09 «A» @«Зал» (was - «A» @«Зал»)"}},
      {"added and removed, in the order of each schedule",
       {D(8, {P("X"), P("A"), P("Y")})},
       {D(8, {P("N"), P("A")}), D(9, {P("M")})},
       {"added 2025-03-08 «N» @«Зал»", "added 2025-03-09 «M» @«Зал»",
        "removed 2025-03-08 «X» @«Зал»", "removed 2025-03-08 «Y» @«Зал»"}},
      {"everything new",
       {},
       {D(8, {P("A")}), Undated({P("B")})},
       {"added 2025-03-08 «A» @«Зал»", "added - «B» @«Зал»"}},
      {"everything gone", {D(8, {P("A")}), Day{}}, {Day{}}, {"removed 2025-03-08 «A» @«Зал»"}},
      {"a day without a list is an empty day", {D(8, {}), Day{}}, {Day{}, D(8, {})}, {}},
      {"the same performance twice, the second changed",
       {D(8, {P("A"), P("A")})},
       {D(8, {P("A"), P("A", "Зал", "16:00")})},
       {"changed 2025-03-08 «A» @«Зал»: сбор 17:00 → 16:00"}},
      {"the same performance twice, one dropped",
       {D(8, {P("A"), P("A")})},
       {D(8, {P("A")})},
       {"removed 2025-03-08 «A» @«Зал»"}},
      {"the same performance once more",
       {D(8, {P("A")})},
       {D(8, {P("A"), P("A")})},
       {"added 2025-03-08 «A» @«Зал»"}},
      {"two with one name moved, paired in order",
       {D(8, {P("R")}), D(9, {P("R")})},
       {D(15, {P("R", "Зал", "17:00", "18:30")}), D(16, {P("R")})},
       {"moved 2025-03-15 «R» @«Зал» (was 2025-03-08 «R» @«Зал»): начало 18:00 → 18:30",
        "moved 2025-03-16 «R» @«Зал» (was 2025-03-09 «R» @«Зал»)"}},
      {"the same date twice, as the sheet may have it",
       {D(8, {P("A")}), D(8, {P("B")})},
       {D(8, {P("B")}), D(8, {P("A", "Зал", "16:00")})},
       {"changed 2025-03-08 «A» @«Зал»: сбор 17:00 → 16:00"}},
      {"the sheet's bytes against the file's repair",
       {D(8, {P("A\xFF")})},
       {D(8, {P("A\xEF\xBF\xBD")})},
       {}},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so only this name tells which one failed.
    SCOPED_TRACE(c.name);
    // Compares number and order as well as text; an empty `want` therefore demands an empty change
    // set.
    EXPECT_THAT(Describe(Diff(c.before, c.after)), testing::ElementsAreArray(c.want));
    // Reversed, an addition becomes a removal and the values swap sides, so `want` cannot be
    // reused and the check below asks only for some difference.
    if (c.want.empty()) continue;
    // Backwards the same performances differ.
    EXPECT_FALSE(Diff(c.after, c.before).empty());
  }
}

// The names are more than display text: the journal's file stores them and ReadChange matches them
// on the way back. Renaming one would make journals that contain it undecodable.
TEST(DiffTest, FieldsAreNamedForTheJSONAndForPeople) {
  struct Case {
    Field field;
    const char* name;
    const char* label;
  };
  // The first element spells out its type so that the type of the braced list can be deduced; the
  // others convert to it.
  for (const Case& c : {Case{Field::kTimeCollection, "timeCollection", "сбор"},
                        {Field::kTimeStart, "timeStart", "начало"},
                        {Field::kPlace, "place", "место"},
                        {Field::kNumbers, "numbers", "номера"},
                        {Field::kCostumes, "costumes", "костюмы"}}) {
    EXPECT_EQ(FieldName(c.field), c.name);
    EXPECT_EQ(FieldLabel(c.field), c.label);
  }
  EXPECT_EQ(KindName(Kind::kAdded), "added");
  EXPECT_EQ(KindName(Kind::kRemoved), "removed");
  EXPECT_EQ(KindName(Kind::kMoved), "moved");
  EXPECT_EQ(KindName(Kind::kChanged), "changed");
}

TEST(PerformanceRefTest, IsTheCalendarsIdentity) {
  ASSERT_TRUE(kMoscow);
  // Midnight in Moscow is the evening before in UTC: the day's own date counts.
  const PerformanceRef ref = PerformanceRef::Of(D(8, {}), P(" A ", "Зал "));
  // Blanks stay in the identity, although Diff reports nothing when only they differ.
  EXPECT_EQ(ref, (PerformanceRef{"2025-03-08", " A ", "Зал "}));
  EXPECT_EQ(PerformanceRef::Of(Day{}, P("A")).date, "");
  // 23:00 at five hours behind UTC is 04:00 on 9 March in UTC and 07:00 that day in Moscow. The
  // date must still be the 8th, from the offset the day itself carries.
  const absl::Time evening =
      absl::FromCivil(absl::CivilSecond(2025, 3, 8, 23, 0, 0), absl::FixedTimeZone(-5 * 3600));
  EXPECT_EQ(
      PerformanceRef::Of(Day{models::DateTime::Fixed(evening, -5 * 3600), std::nullopt}, P("A"))
          .date,
      "2025-03-08");

  // Framed by lengths, so that no two identities share a key.
  EXPECT_NE((PerformanceRef{"", "a/1:b", ""}.Key()), (PerformanceRef{"", "a", "b"}.Key()));
  // Simply joined, both would read "ab".
  EXPECT_NE((PerformanceRef{"", "ab", ""}.Key()), (PerformanceRef{"", "a", "b"}.Key()));

  JournalView view;
  view.performances[ref.Key()] = {.sequence = 3, .last_modified = absl::Time()};
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_NE(view.Find(ref), nullptr);
  EXPECT_EQ(view.Find(ref)->sequence, 3);
  // The stored name is " A ", so a lookup without the blanks must miss.
  EXPECT_EQ(view.Find(PerformanceRef{"2025-03-08", "A", "Зал "}), nullptr);
}

}  // namespace
}  // namespace stage_wall::changes
