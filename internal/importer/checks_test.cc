/*
 * Feeds small CSV sheets through the real decoder and compares the warnings that come back, their
 * cells, their wording and their counts per kind. A table of sheets covers the kinds of warning
 * and a clean sheet that must give none; further tests cover the bounds on a badly broken sheet
 * and a sheet with no name column. The fixture's helper does the decoding and also requires the
 * schedule mapping to accept the same rows. Local zone and clock are fixed, so dates written
 * without a year read the same on any day.
 */
#include "internal/importer/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clock/clock_testing.h"
#include "internal/dates/parser.h"
#include "internal/sheet/csv.h"
#include "internal/text/utf8.h"
#include "tests/support/fixtures.h"

namespace stage_wall::importer {
namespace {

using status::WarningKind;
using ::testing::HasSubstr;

// Nothing reads the value: initializing it is what makes the call, before a test body runs.
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

// Every column that is read, the weekday left out (nothing reads it).
constexpr char kHeader[] =
    "ДАТА,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,КОСТЮМЫ\n";

// One data line with its seven cells in kHeader's order. The cells are not quoted, so an argument
// must hold no comma, quote or line break. The defaults are valid times, so a row warns only for
// what its test puts in.
std::string R(std::string_view date, std::string_view name, std::string_view place = "ДК",
              std::string_view gathering = "17:00", std::string_view start = "18:00") {
  return std::string(date) + "," + std::string(name) + "," + std::string(place) + "," +
         std::string(gathering) + "," + std::string(start) + ",Вальс,красные\n";
}

// One expected warning. Rows count as in the sheet: the header is 1 and the first data row 2,
// while a missing column has no cell and uses row 0. The message needs only to contain
// message_part.
struct Want {
  WarningKind kind;
  int64_t row;
  std::string column, text;
  std::string message_part = "";
};

class CheckSheetTest : public ::testing::Test {
 protected:
  // Decodes `csv` as the import does, checks that the mapping stores it, and checks it.
  SheetFindings Check(std::string_view csv, size_t max_warnings = kMaxWarnings) {
    std::vector<performance> rows;
    sheet::SheetLayout layout;
    absl::Status decoded = sheet::DecodeCsv(csv, sheet::Rows(rows, &layout));
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(decoded.ok()) << decoded;
    SheetFindings found = CheckSheet(rows, layout, *dates_, max_warnings);
    auto mapper = NewScheduleParser(nullptr, dates::NewDateParser(clock_), nullptr, "", kPeriod);
    // These findings are about sheets that still import, so a CSV with a date the parser rejects
    // fails here even if its warnings match.
    EXPECT_TRUE(mapper->mapSchedule(rows).ok());
    return found;
  }

  static constexpr auto kPeriod = std::chrono::seconds(15);
  // Noon of 15 June 2026, Moscow time: 2026 is not a leap year.
  clock::FakeClock clock_{absl::FromUnixSeconds(1781514000)};
  // Must stay below clock_: members are initialized in declaration order and the parser is built
  // from the clock.
  std::unique_ptr<dates::IDateParser> dates_ = dates::NewDateParser(clock_);
};

TEST_F(CheckSheetTest, OneSheetPerWarning) {
  // The quoted name holds a line break, so this one record spans two lines of text yet counts as
  // one sheet row.
  const std::string multi_line = "1 марта,\"Концерт\r\nвечерний\",ДК,17:00,18:00,,\r\n";
  struct Case {
    const char* name;
    std::string csv;
    // In the order found, as the comparison goes by index: missing columns, then loose headers,
    // then the rows from the top. The rollover cases count on from the month's first day: 33
    // января is two days past 31 and gives 2 февраля, while 32 декабря and 0 января leave the year
    // 2026, so their messages name the year too.
    std::vector<Want> want;
  } cases[] = {
      {"a clean sheet",
       std::string(kHeader) + multi_line + R("", "Концерт", "Сцена 2") + R("2 марта", "Концерт") +
           R("3 марта", "-") + R("", "Репетиция", "ДК", "", "вечером") +
           R("4 марта", "Парад", "Площадь", "в 9:30", "24:00 или 17:00-19:00") + R("", "-") +
           R("", "") + ",,,,,,\n",
       {}},
      {"a missing column",
       "ДАТА,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ\n"
       "1 марта,Концерт,ДК,17:00,18:00,Вальс\n",
       {{WarningKind::kMissingColumn, 0, "КОСТЮМЫ", "", "нет столбца «КОСТЮМЫ»"}}},
      {"a header in other letter case",
       "Дата,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,КОСТЮМЫ\n" +
           R("1 марта", "Концерт") + R("2 марта", "Парад"),
       {{WarningKind::kMissingColumn, 0, "ДАТА", ""},
        {WarningKind::kLooseHeader, 1, "ДАТА", "Дата", "похож на «ДАТА»"},
        {WarningKind::kUndatedPerformances, 2, "НАЗВАНИЕ", "Концерт",
         "2 выступления стоят выше первой строки с датой"}}},
      {"a header with other inner blanks",
       "ДАТА,НАЗВАНИЕ,МЕСТО,время  СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,КОСТЮМЫ\n" +
           R("1 марта", "Концерт"),
       {{WarningKind::kMissingColumn, 0, "время СБОРА (для концерта)", ""},
        {WarningKind::kLooseHeader, 1, "время СБОРА (для концерта)",
         "время  СБОРА (для концерта)"}}},
      {"a day past the month's end",
       std::string(kHeader) + R("33 января", "Концерт") + R("32 декабря", "Ёлка") +
           R("0 января", "Парад") + R("28 февраля", "Бал"),
       {{WarningKind::kDayRollover, 2, "ДАТА", "33 января", "прочитана как 2 февраля."},
        {WarningKind::kDayRollover, 3, "ДАТА", "32 декабря", "как 1 января 2027 года."},
        {WarningKind::kDayRollover, 4, "ДАТА", "0 января", "как 31 декабря 2025 года."}}},
      {"performances before the first date",
       std::string(kHeader) + R("", "Репетиция") + R("", "-") + R("", "Сбор") +
           R("1 марта", "Концерт") + R("", "Банкет"),
       {{WarningKind::kUndatedPerformances, 2, "НАЗВАНИЕ", "Репетиция",
         "2 выступления стоят выше первой строки с датой и попадают в день без даты"}}},
      {"one performance before the first date",
       std::string(kHeader) + R("", "Репетиция") + R("1 марта", "Концерт"),
       {{WarningKind::kUndatedPerformances, 2, "НАЗВАНИЕ", "Репетиция",
         "1 выступление стоит выше первой строки с датой и попадает"}}},
      {"a date without a name",
       std::string(kHeader) + R("1 марта", "Концерт") + R("2 марта", "") + R("", "Парад") +
           R("3 марта", "-") + R("", "Бал"),
       {{WarningKind::kDateWithoutName, 3, "ДАТА", "2 марта", "впишите в название «-»"}}},
      {"times that are none",
       std::string(kHeader) + R("1 марта", "Концерт", "ДК", "25:00", "в 18:70") +
           R("", "Парад", "ДК", "17:00", "24:01"),
       {{WarningKind::kBadTime, 2, "время СБОРА (для концерта)", "25:00", "«25:00» похоже на"},
        {WarningKind::kBadTime, 2, "время НАЧАЛА", "в 18:70", "«18:70» похоже на"},
        {WarningKind::kBadTime, 3, "время НАЧАЛА", "24:01"}}},
      {"the same performance twice",
       std::string(kHeader) + R("1 марта", "Концерт") + R("", "Концерт", "Сцена 2") +
           R("", "Концерт", "ДК", "16:00") + R("1 марта", "Концерт") + R("2 марта", "Концерт"),
       {{WarningKind::kDuplicatePerformance, 4, "НАЗВАНИЕ", "Концерт", "уже есть в строке 2."},
        {WarningKind::kDuplicatePerformance, 5, "НАЗВАНИЕ", "Концерт", "уже есть в строке 2."}}},
      {"rows counted as the sheet shows them",
       std::string(kHeader) + multi_line + "\n" + R("", "") + R("31 апреля", "Концерт"),
       {{WarningKind::kDayRollover, 5, "ДАТА", "31 апреля", "как 1 мая."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetFindings found = Check(c.csv);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(found.warnings.size(), c.want.size());
    status::WarningCounts counts{};
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const status::Warning& got = found.warnings[i];
      const Want& want = c.want[i];
      ++counts[static_cast<size_t>(want.kind)];
      EXPECT_EQ(status::WarningKindName(got.kind), status::WarningKindName(want.kind));
      EXPECT_EQ(got.where.row, want.row);
      EXPECT_EQ(got.where.column, want.column);
      EXPECT_EQ(got.where.text, want.text);
      EXPECT_THAT(got.message, HasSubstr(want.message_part));
    }
    // Kinds the case does not list stay at zero in the expected counts, so a stray count fails
    // too.
    EXPECT_EQ(found.counts, counts);
  }
}

// The import keeps the first warnings in full, counts all, and cuts long cells between
// characters.
TEST_F(CheckSheetTest, BoundedHoweverBrokenTheSheet) {
  // The prefix is 6 bytes, so each letter starts at an even offset. With 3 bytes kept for the
  // ellipsis the cut lands at 197, inside the letter that starts at 196, and steps back to it: 199
  // bytes in all. A prefix of odd length would no longer test this.
  std::string long_time = "25:00 ";  // the cut falls inside a two-byte letter
  for (int i = 0; i < 300; ++i) long_time += "ж";
  std::string one_cell = kHeader;
  one_cell += R("1 марта", "Концерт", "ДК", long_time);
  SheetFindings found = Check(one_cell);
  ASSERT_EQ(found.warnings.size(), 1u);
  const std::string& text = found.warnings[0].where.text;
  EXPECT_LE(text.size(), kMaxCellBytes);
  EXPECT_TRUE(text.ends_with("…")) << text;
  EXPECT_TRUE(text::IsValidUtf8(text));

  std::string many = kHeader;
  // Only the first row has a date; the others fall under it, so each repeats the first
  // performance.
  for (int i = 0; i < 150; ++i) many += R(i == 0 ? "1 марта" : "", "Концерт", "ДК", "99:99");
  found = Check(many);
  // Of 299 warnings found 100 are kept: one from row 2, 98 from rows 3 to 51, and the time warning
  // of row 52.
  EXPECT_EQ(found.warnings.size(), kMaxWarnings);
  EXPECT_EQ(found.counts[static_cast<size_t>(WarningKind::kBadTime)], 150u);
  EXPECT_EQ(found.counts[static_cast<size_t>(WarningKind::kDuplicatePerformance)], 149u);
  // One on the first row, then two a row (the time and the repetition).
  EXPECT_EQ(found.warnings.back().where.row, 52);
}

// A sheet without the name column says so once, not once per dated row.
TEST_F(CheckSheetTest, MissingNameColumnIsOneWarning) {
  // Without the column both names decode as empty, so the rows are skipped, and the warning about
  // a date without a name is held back because no column is bound to the name.
  SheetFindings found = Check(
      "ДАТА,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,"
      "КОСТЮМЫ\n1 марта,ДК,,,,\n2 марта,ДК,,,,\n");
  ASSERT_EQ(found.warnings.size(), 1u);
  EXPECT_EQ(found.warnings[0].kind, WarningKind::kMissingColumn);
  EXPECT_EQ(found.warnings[0].where.column, "НАЗВАНИЕ");
}

}  // namespace
}  // namespace stage_wall::importer
