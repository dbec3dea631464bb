// What the wall tells of changes, rendered from journal pictures built by hand: the JSON, the
// titles people read, the Atom feed's escaping and ids, and the calendar's revisions.
#include "internal/web/wall/changes_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/web/wall/render.h"

namespace stage_wall::web::wall {
namespace {

using changes::Change;
using changes::ChangeSet;
using changes::Field;
using changes::JournalView;
using changes::Kind;
using changes::PerformanceRef;
using ::testing::HasSubstr;
using ::testing::Not;

// Its date lies in the year of the set times used below, so titles tell it without the year. The
// calendar test also takes its key from here, so its date, name and place must match the first
// performance of that day.
const PerformanceRef kConcert{.date = "2025-12-24", .name = "Новогодний концерт", .place = "ДК"};

// Builds a kChanged change with a single field, the one titles call «сбор», and no `was`.
Change Gathering(std::string before, std::string after, PerformanceRef ref = kConcert) {
  return {.kind = Kind::kChanged,
          .performance = std::move(ref),
          .fields = {{.field = Field::kTimeCollection,
                      .before = std::move(before),
                      .after = std::move(after)}}};
}

// Takes whole seconds; 1766570400 is 2025-12-24 10:00:00 UTC.
absl::Time At(int64_t unix_seconds) { return absl::FromUnixSeconds(unix_seconds); }

// Covers the order of the sets, the `since` boundary, the escaping of "<" and ">" and the empty
// journal.
TEST(ChangesJSON, NewestFirstSinceATimeWithFileEscaping) {
  JournalView view{.version = 8};
  // Sets go in oldest first, an hour apart, because AppendChangesJSON reads them from the back and
  // stops at the first one that is too old.
  view.sets.push_back({.id = 7, .at = At(1766570400), .changes = {Gathering("17:00", "16:30")}});
  view.sets.push_back(
      {.id = 8,
       .at = At(1766574000),
       .changes = {{.kind = Kind::kMoved,
                    .performance = {.date = "2025-12-25", .name = "Бал </script>", .place = ""},
                    .was = PerformanceRef{.date = "2025-12-24", .name = "Бал </script>"}},
                   {.kind = Kind::kAdded, .performance = kConcert}}});
  std::string all;
  AppendChangesJSON(view, absl::InfinitePast(), all);
  // The expected text ends at the "T" because the hour that follows depends on the local zone.
  EXPECT_THAT(all,
              ::testing::StartsWith("{\"version\":8,\"sets\":[{\"id\":8,\"time\":\"2025-12-24T"));
  // One string pins several rules: both names are escaped, a place never set is written as "", a
  // missing `was` as null, missing fields as an empty array, and set 7 follows set 8.
  EXPECT_THAT(
      all,
      HasSubstr(",\"changes\":[{\"kind\":\"moved\",\"performance\":{\"date\":\"2025-12-25\","
                "\"name\":\"Бал \\u003c/script\\u003e\",\"place\":\"\"},\"was\":{\"date\":"
                "\"2025-12-24\",\"name\":\"Бал \\u003c/script\\u003e\",\"place\":\"\"},"
                "\"fields\":[]},{\"kind\":\"added\",\"performance\":{\"date\":\"2025-12-24\","
                "\"name\":\"Новогодний концерт\",\"place\":\"ДК\"},\"was\":null,\"fields\":[]}]},"
                "{\"id\":7,"));
  // The run of closing brackets ends the field list, the change, the set and the whole object in
  // turn, so this also proves that set 7 comes last.
  EXPECT_THAT(all, HasSubstr("\"fields\":[{\"field\":\"timeCollection\",\"before\":\"17:00\","
                             "\"after\":\"16:30\"}]}]}]}"));

  // Only what was recorded after the time asked for.
  std::string recent;
  // `since` equals the time of set 7 exactly, which shows that the boundary is exclusive: set 7
  // drops out and set 8, 3600 seconds later, stays.
  AppendChangesJSON(view, At(1766570400), recent);
  EXPECT_THAT(recent, HasSubstr("{\"id\":8,"));
  EXPECT_THAT(recent, Not(HasSubstr("{\"id\":7,")));
  std::string none;
  // A default journal must still give a complete object with an empty array.
  AppendChangesJSON(JournalView{}, absl::InfinitePast(), none);
  EXPECT_EQ(none, "{\"version\":0,\"sets\":[]}");
}

TEST(ChangesTitle, ReadByPeople) {
  // Dated in the year after the sets' own, so its title has to name the year.
  const PerformanceRef elsewhere{.date = "2026-01-05", .name = "Ёлка", .place = "Школа"};
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::string title;
  } cases[] = {
      {"one field", {Gathering("17:00", "16:30")}, "Новогодний концерт: сбор 17:00 → 16:30"},
      {"a value set and one emptied, blanks and line breaks as a line",
       {{.kind = Kind::kChanged,
         .performance = kConcert,
         .fields = {{.field = Field::kTimeStart, .before = "", .after = " 18:00 "},
                    {.field = Field::kCostumes, .before = "синие\nчёрные", .after = ""}}}},
       "Новогодний концерт: начало — → 18:00; костюмы синие, чёрные → —"},
      {"added",
       {{.kind = Kind::kAdded, .performance = kConcert}},
       "Новогодний концерт: новое выступление, 24 декабря"},
      {"removed, in another year",
       {{.kind = Kind::kRemoved, .performance = elsewhere}},
       "Ёлка: убрано из расписания (5 января 2026)"},
      {"moved with a field",
       {{.kind = Kind::kMoved,
         .performance = {.date = "2025-12-25", .name = "Новогодний концерт", .place = "ДК"},
         .was = kConcert,
         .fields = {{.field = Field::kTimeStart, .before = "18:30", .after = "19:00"}}}},
       "Новогодний концерт: перенесено с 24 декабря на 25 декабря; начало 18:30 → 19:00"},
      {"undated",
       {{.kind = Kind::kAdded, .performance = {.name = "Репетиция"}}},
       "Репетиция: новое выступление, без даты"},
      {"two",
       {Gathering("17:00", "16:30"), {.kind = Kind::kRemoved, .performance = elsewhere}},
       "Новогодний концерт: сбор 17:00 → 16:30 и ещё 1 изменение"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set's time fixes the year to 2025, which is why «24 декабря» stands alone while «5
    // января 2026» does not.
    EXPECT_EQ(ChangeSetTitle({.id = 1, .at = At(1766570400), .changes = c.changes}), c.title);
  }
  // «изменение» agrees with its number.
  for (auto [more, word] : std::vector<std::pair<int, std::string>>{{2, "изменения"},
                                                                    {4, "изменения"},
                                                                    {5, "изменений"},
                                                                    {11, "изменений"},
                                                                    {12, "изменений"},
                                                                    {21, "изменение"},
                                                                    {22, "изменения"}}) {
    ChangeSet set{.id = 1, .at = At(1766570400), .changes = {Gathering("17:00", "16:30")}};
    // The title spells out the first change and counts the rest, so a set needs more + 1 changes
    // to read "ещё N". The added ones never show up in the text.
    set.changes.resize(static_cast<size_t>(more) + 1, Gathering("1", "2"));
    // The ending follows the last digit except in the teens: 21 takes «изменение» and 22
    // «изменения», but 11 and 12 take «изменений».
    EXPECT_THAT(ChangeSetTitle(set), ::testing::EndsWith(absl::StrCat(" и ещё ", more, " ", word)));
  }
}

// Follows the same texts through one layer of escaping in titles and links, and through two in the
// content.
TEST(ChangesAtom, MarkupInTextsIsEscapedOnceForXMLAndAgainInsideTheHTMLContent) {
  // The name carries an ampersand, tags, a control character and a byte that is not valid UTF-8,
  // so one entry meets the main branches of the escaping.
  const PerformanceRef odd{
      .date = "2025-12-24", .name = "Рок & <b>ролл</b>\x01\xFF", .place = "A&B"};
  JournalView view{.version = 3};
  view.sets.push_back(
      {.id = 3, .at = At(1766570400), .changes = {Gathering("<17>", "16:30", odd)}});
  // The page address has an "&" in its query to check that links are escaped as attribute values.
  const std::string atom = RenderAtom(
      view, {.page = "http://wall/?a=1&b=2", .feed = "http://wall/changes.atom"}, "Чайки & co");
  EXPECT_THAT(atom,
              ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed "
                                    "xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"ru\">"));
  // The feed's title goes through a single layer, so "&" becomes "&amp;" and no more.
  EXPECT_THAT(atom, HasSubstr("<title>Чайки &amp; co — изменения</title>"));
  EXPECT_THAT(atom, HasSubstr("<author><name>Чайки &amp; co</name></author>"));
  EXPECT_THAT(atom, HasSubstr("<link rel=\"alternate\" type=\"text/html\" "
                              "href=\"http://wall/?a=1&amp;b=2\"/>"));
  // A control character is dropped and a stray byte becomes U+FFFD: the XML stays well formed.
  EXPECT_THAT(atom,
              HasSubstr("<title>Рок &amp; &lt;b&gt;ролл&lt;/b&gt;\xEF\xBF\xBD: сбор &lt;17&gt; "
                        "→ 16:30</title>"));
  // Checked over the whole feed, since the name appears in both the title and the content.
  EXPECT_THAT(atom, Not(HasSubstr("\x01")));
  // Tags the list itself adds are escaped once, so <b> reads "&lt;b&gt;". Tags from the name are
  // escaped twice, so theirs reads "&amp;lt;b&amp;gt;". U+FFFD, put in by the first pass, is well
  // formed and passes the second unchanged.
  EXPECT_THAT(
      atom, HasSubstr("<content type=\"html\">&lt;ul&gt;&lt;li&gt;&lt;b&gt;Рок &amp;amp; "
                      "&amp;lt;b&amp;gt;ролл&amp;lt;/b&amp;gt;\xEF\xBF\xBD&lt;/b&gt;, 24 декабря, "
                      "A&amp;amp;B: сбор &lt;del&gt;&amp;lt;17&amp;gt;&lt;/del&gt; → "
                      "16:30&lt;/li&gt;&lt;/ul&gt;</content>"));
  // The entry's id is the feed's with the set's number and time.
  EXPECT_THAT(atom, HasSubstr("<id>http://wall/changes.atom#3-1766570400</id>"));
  // The same second as in the id, now written in UTC, so the expectation holds in any local zone.
  EXPECT_THAT(atom, HasSubstr("<updated>2025-12-24T10:00:00Z</updated>"));
}

// The cases cover a port, a directory, a file with a query, a last segment without a slash, which
// is replaced, and a host with no path whose query contains slashes.
TEST(ChangesAtom, FeedAddressBesideThePage) {
  struct Case {
    std::string page, feed;
  } cases[] = {
      {"http://127.0.0.1:8070/", "http://127.0.0.1:8070/changes.atom"},
      {"https://wall.example/stage/", "https://wall.example/stage/changes.atom"},
      {"https://wall.example/stage/index.html?x=1", "https://wall.example/stage/changes.atom"},
      {"https://wall.example/stage", "https://wall.example/changes.atom"},
      {"https://wall.example?x=/y/", "https://wall.example/changes.atom"},
  };
  // The page is printed on failure because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(FeedAddress(c.page), c.feed) << c.page;
}

TEST(ChangesCalendar, RevisedEventsCarrySequenceAndLastModified) {
  // The date is built at a fixed offset of three hours, so the day does not depend on the
  // machine's zone.
  models::Day day{
      .Date = models::DateTime::Fixed(
          absl::FromCivil(absl::CivilDay(2025, 12, 24), absl::FixedTimeZone(3 * 3600)), 3 * 3600),
      .Performances = std::vector<models::DayPerformance>{
          {.TimeCollection = "16:30",
           .TimeStart = "18:30",
           .Place = "ДК",
           .Name = "Новогодний концерт"},
          {.TimeStart = "10:00", .Place = "ДК", .Name = "Утренник"}}};
  auto view = std::make_shared<JournalView>();
  // Just the concert gets a history; «Утренник» has none and serves as the control.
  view->performances[kConcert.Key()] = {.sequence = 2, .last_modified = At(1766570400)};
  // Without a history the calendar must carry no revision lines; this rendering is also the
  // baseline for the size check below.
  const std::string plain = RenderCalendar({day}, {});
  EXPECT_THAT(plain, Not(HasSubstr("SEQUENCE")));
  const std::string revised = RenderCalendar({day}, {.history = view});
  // The two lines must be adjacent and end in CRLF, with the time in UTC.
  EXPECT_THAT(revised, HasSubstr("SEQUENCE:2\r\nLAST-MODIFIED:20251224T100000Z\r\n"));
  // One revised event of two: the other is as it was.
  EXPECT_EQ(revised.size(), plain.size() + std::string_view("SEQUENCE:2\r\n"
                                                            "LAST-MODIFIED:20251224T100000Z\r\n")
                                               .size());
}

}  // namespace
}  // namespace stage_wall::web::wall
