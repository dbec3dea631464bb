/*
 * Runs small literal CSV bodies through the decoder and compares the outcome with hand-written
 * expectations. The table-driven tests share one pattern: a list of cases, a loop, and a
 * SCOPED_TRACE that puts the case into the failure output. Local record types with few columns
 * stand in for a real sheet, and the decoder reaches their fields through kColumns and the Rows
 * wrapper. Splitting, header matching and the layout are also checked on their own, because the
 * decoded rows alone do not show row numbers or where rewritten fields are stored.
 */
#include "internal/sheet/csv.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/sheet/sheet_row_for_test.h"

namespace stage_wall::sheet {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Three of the sheet's columns: enough to show every CSV and binding rule.
struct Row {
  // The member order matters to aggregate initialisation such as {"keep", "me", ""}, which fills
  // Date, Name and Place in turn.
  std::string Date, Name, Place;
  // A column's position here is the index reported in SheetLayout::binding, so reordering the
  // entries changes the binding expected by the layout test.
  static constexpr Column<Row> kColumns[] = {
      {"ДАТА", &Row::Date}, {"НАЗВАНИЕ", &Row::Name}, {"МЕСТО", &Row::Place}};
};
using Cells = std::vector<std::string>;
// Row has no equality operator, so rows are compared as lists of cells, in the same order as
// DecodeCase::want.
Cells CellsOf(const Row& r) { return {r.Date, r.Name, r.Place}; }

// Two fields that claim the same header.
struct Twice {
  std::string A, B;
  static constexpr Column<Twice> kColumns[] = {{"X", &Twice::A}, {"X", &Twice::B}};
};

// Success cases leave out `error`, which then stays null. When it is set, `want` is not looked at.
struct DecodeCase {
  const char* name;
  std::string body;
  std::vector<Cells> want;      // rows as {Date, Name, Place}
  const char* error = nullptr;  // a part of the failure's description, when it must fail
};

// Some expectations follow from the first record always being the header. In the title line case
// "Расписание,," binds no column, so the real header and the data line below it both decode to
// records of three empty strings.
TEST(DecodeCsv, Table) {
  const DecodeCase cases[] = {
      {"header only gives no rows", "ДАТА,НАЗВАНИЕ,МЕСТО\n", {}},
      {"header without line end", "ДАТА,НАЗВАНИЕ,МЕСТО", {}},
      {"crlf line ends",
       "ДАТА,НАЗВАНИЕ,МЕСТО\r\n1 мая,Концерт,ДК\r\n2 мая,Парад,Площадь\r\n",
       {{"1 мая", "Концерт", "ДК"}, {"2 мая", "Парад", "Площадь"}}},
      {"last line without line end", "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,3", {{"1", "2", "3"}}},
      {"columns in any order, others ignored",
       "МЕСТО,,прочее,ДАТА\nДК,a,b,1 мая\n",
       {{"1 мая", "", "ДК"}}},
      {"quoted commas, crlf breaks and doubled quotes",
       "ДАТА,НАЗВАНИЕ,МЕСТО\r\n\"a, b\r\nc \"\"d\"\"\",\"x\ny\",\"\"\r\n",
       {{"a, b\nc \"d\"", "x\ny", ""}}},
      {"lone carriage returns are text",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n\"a\rb\",c\rd,\"\"\"\"\n",
       {{"a\rb", "c\rd", "\""}}},
      {"carriage return before crlf stays",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,3\r\r\n",
       {{"1", "2", "3\r"}}},
      {"carriage return ending the body is dropped",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,\"3\"\r",
       {{"1", "2", "3"}}},
      {"empty lines are skipped",
       "\n\r\nДАТА,НАЗВАНИЕ,МЕСТО\n\n1,2,3\r\n\r\n\n4,5,6\n\n",
       {{"1", "2", "3"}, {"4", "5", "6"}}},
      {"row of empty cells is a record",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n,,\n1,2,3\n",
       {{"", "", ""}, {"1", "2", "3"}}},
      {"blanks are kept", "ДАТА,НАЗВАНИЕ,МЕСТО\n  , x ,\t\n", {{"  ", " x ", "\t"}}},
      {"bytes are not converted",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n\xff\xfe,\xEF\xBB\xBFx,\xE2\x80\x8B\n",
       {{"\xff\xfe", "\xEF\xBB\xBFx", "\xE2\x80\x8B"}}},
      {"title line becomes the header",
       "Расписание,,\nДАТА,НАЗВАНИЕ,МЕСТО\n1,2,3\n",
       {{"", "", ""}, {"", "", ""}}},
      {"rightmost duplicate wins even if empty",
       "МЕСТО,ДАТА,МЕСТО\nДК,1,\nА,2,Б\n",
       {{"1", "", ""}, {"2", "", "Б"}}},
      {"quoted header binds", "\"ДАТА\",НАЗВАНИЕ,МЕСТО\n1,2,3\n", {{"1", "2", "3"}}},
      {"empty body", "", {}, "empty csv file"},
      {"only empty lines", "\n\r\n\n", {}, "empty csv file"},
      {"bare quote", "ДАТА,НАЗВАНИЕ,МЕСТО\n1,a\"b,3\n", {}, "line 2, column 4: bare \""},
      {"blank before quote makes it bare", "ДАТА,НАЗВАНИЕ,МЕСТО\n1, \"b\",3\n", {}, "bare \""},
      {"text after closing quote",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,\"b\"c,3\n",
       {},
       "extraneous or missing \""},
      {"carriage return after closing quote",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,\"b\"\rc,3\n",
       {},
       "extraneous or missing \""},
      {"body ends inside quotes",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,\"3\n4,5,6\n",
       {},
       "extraneous or missing \""},
      {"fewer fields",
       "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,3\n1,2\n",
       {},
       "record on line 3: wrong number of fields"},
      {"more fields", "ДАТА,НАЗВАНИЕ,МЕСТО\n1,2,3,\n", {}, "wrong number of fields"},
      {"field count after a quoted break", "a,b\n\"x\ny\",z\n1\n", {}, "line 4: wrong number"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    const absl::Status s = DecodeCsv(c.body, Rows(rows));
    // An OK status has an empty message, so a body that decodes when it should fail is caught by
    // the substring check as well.
    if (c.error != nullptr) {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.error));
      EXPECT_TRUE(rows.empty());
      continue;
    }
    // ASSERT_TRUE returns from the whole test, so an unexpected failure here also skips the
    // remaining cases.
    ASSERT_TRUE(s.ok()) << s;
    std::vector<Cells> got;
    got.reserve(rows.size());
    for (const Row& r : rows) got.push_back(CellsOf(r));
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
}

TEST(DecodeCsv, FailureLeavesRowsAsTheyWere) {
  // The list starts non-empty because a decoder that cleared it before failing would go unnoticed
  // with an empty one.
  std::vector<Row> rows = {{"keep", "me", ""}};
  // Two good records come before the short one, so the fault appears only after there would have
  // been rows to store.
  EXPECT_FALSE(DecodeCsv("ДАТА,НАЗВАНИЕ\n1,2\n3,4\n5\n", Rows(rows)).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Date, "keep");
}

TEST(DecodeCsv, FullSheetLayout) {
  // No costumes column, an extra one, a header with a trailing blank and one after a BOM.
  const std::string body =
      "\xEF\xBB\xBFДАТА,день недели ,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,"
      "ЧТО ТАНЦУЕМ,Примечание\r\n"
      "1 мая,пт,Концерт,ДК,\"17:00\r\n(у входа)\",18:00,\"Калинка, Барыня\",—\r\n"
      ",,-,,,,,\r\n";
  std::vector<SheetRow> rows;
  ASSERT_TRUE(DecodeCsv(body, Rows(rows)).ok());
  ASSERT_EQ(rows.size(), 2u);
  const SheetRow& p = rows[0];
  EXPECT_EQ(p.Date, "1 мая");
  EXPECT_EQ(p.Day, "пт");
  EXPECT_EQ(p.Name, "Концерт");
  EXPECT_EQ(p.Place, "ДК");
  EXPECT_EQ(p.TimeCollection, "17:00\n(у входа)");
  EXPECT_EQ(p.TimeStart, "18:00");
  EXPECT_EQ(p.Numbers, "Калинка, Барыня");
  // The header row has no cell for this field, so it keeps the empty string that Resize gave it.
  EXPECT_EQ(p.Costumes, "");
  EXPECT_EQ(rows[1].Name, "-");
}

// The keeper counts rows in the sheet: a quoted cell with line breaks is one row, and an empty line
// (an empty row of a one-column sheet) is one too, although it yields no record.
TEST(DecodeCsv, LayoutGivesTheHeaderAndEachRowsNumberInTheSheet) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<size_t> rows;
  } cases[] = {
      {"one line per row", "ДАТА,Имя,НАЗВАНИЕ\n1,2,3\n4,5,6\n", {2, 3}},
      {"line breaks in quoted cells",
       "ДАТА,Имя,НАЗВАНИЕ\r\n\"a\r\nb\nc\",2,3\r\n4,\"5\n\",6\n7,8,9",
       {2, 3, 4}},
      {"empty lines count, the last line end does not",
       "ДАТА,Имя,НАЗВАНИЕ\n\n1,2,3\r\n\r\n\n4,5,6\n",
       {3, 6}},
      {"header only", "ДАТА,Имя,НАЗВАНИЕ\n", {}},
      {"empty lines above the header", "\n\nДАТА,Имя,НАЗВАНИЕ\n1,2,3\n", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    SheetLayout layout;
    ASSERT_TRUE(DecodeCsv(c.body, Rows(rows, &layout)).ok());
    EXPECT_THAT(layout.header, ElementsAreArray({"ДАТА", "Имя", "НАЗВАНИЕ"}));
    // Each case has the same header row. "Имя" is not declared by Row and gives -1, while
    // "НАЗВАНИЕ" is its second column and gives 1.
    EXPECT_THAT(layout.binding, ElementsAreArray({0, -1, 1}));
    EXPECT_THAT(layout.rows, ElementsAreArray(c.rows));
    EXPECT_EQ(layout.rows.size(), rows.size());
  }
  // A failed decode leaves the layout alone too.
  std::vector<Row> rows;
  SheetLayout layout;
  // A marker value: the unclosed quote in the next body must make the decode fail before the
  // header is replaced.
  layout.header = {"kept"};
  EXPECT_FALSE(DecodeCsv("ДАТА\n\"1\n", Rows(rows, &layout)).ok());
  EXPECT_THAT(layout.header, ElementsAreArray({"kept"}));
}

TEST(LooseHeaderMatch, IgnoresCaseAndWhiteSpaceAnywhere) {
  const struct {
    std::string cell;
    std::string_view header;
    bool want;
  } cases[] = {
      {"Дата", "ДАТА", true},
      {"дата", "ДАТА", true},
      {"ДАТА", "ДАТА", true},
      {"время  СБОРА (для концерта)", "время СБОРА (для концерта)", true},
      {"время сбора(для концерта)", "время СБОРА (для концерта)", true},
      {" \u200BДАТА", "ДАТА", true},  // what the exact rules do not combine
      {"день\u00A0недели", "день недели", true},
      {"ДАТЫ", "ДАТА", false},
      {"ДАТА:", "ДАТА", false},
      {"", "ДАТА", false},
      {"\xffДАТА", "ДАТА", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(LooseHeaderMatch(c.cell, c.header), c.want);
  }
}

TEST(BindHeader, Table) {
  const std::vector<std::string_view> headers = {"ДАТА", "день недели", "МЕСТО"};
  const struct {
    const char* name;
    std::string cell;
    int want;
  } cases[] = {
      {"exact", "ДАТА", 0},
      {"inner white space must match", "день недели", 1},
      {"other inner white space", "день  недели", -1},
      {"trailing blank", "МЕСТО ", 2},
      {"unicode white space around", "\u00A0\t\u3000ДАТА\u2029\n", 0},
      {"byte order mark", "\uFEFFДАТА", 0},
      {"zero-width characters anywhere", "\u200BДА\u200CТ\u200DА\uFEFF", 0},
      {"zero-width is not white space", "ДАТА\u200B ", -1},
      {"blank and zero-width together", " \u200BДАТА", -1},
      {"other letter case", "Дата", -1},
      {"empty", "", -1},
      {"invalid utf-8 around", "\xffДАТА", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // BindHeader takes a span of views, so the std::string needs a named view whose address can
    // serve as a one-element span.
    const std::string_view cell = c.cell;
    EXPECT_THAT(BindHeader({&cell, 1}, headers), ElementsAreArray({c.want}));
  }
}

// One header cell binds to a single field, so the second field declared with the same header stays
// empty.
TEST(BindHeader, FirstMatchingFieldInDeclarationOrder) {
  std::vector<Twice> rows;
  ASSERT_TRUE(DecodeCsv("X\n1\n", Rows(rows)).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].A, "1");
  EXPECT_EQ(rows[0].B, "");
}

TEST(SplitCsv, ViewsSurviveMove) {
  // Rewritten fields live in storage owned by the records, not in a temporary.
  CsvRecords records;
  // Each record forces one kind of rewrite, a doubled quote in the first and a CRLF break in the
  // second. The body is a literal, so the views into it stay valid too.
  ASSERT_TRUE(SplitCsv("\"a\"\"b\",c\r\n\"x\r\ny\",z\n", records).ok());
  // Moving the unique_ptr hands over the buffer without changing its address, which keeps the
  // views into it valid.
  CsvRecords moved = std::move(records);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_THAT(moved.record(0), ElementsAreArray({"a\"b", "c"}));
  EXPECT_THAT(moved.record(1), ElementsAreArray({"x\ny", "z"}));
}

}  // namespace
}  // namespace stage_wall::sheet
