// The keeper's page as rendered: what each failure tells, that nothing of the sheet's link, the
// spreadsheet service or the file shows, and that a cell's text stays text.
#include "internal/web/wall/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"

namespace stage_wall::web::wall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three hours east of UTC: kAt reads 10:49:11 here and 07:49:11 in UTC, so a page that ignored the
// zone option would fail the time checks.
const absl::TimeZone kZone = absl::FixedTimeZone(3 * 3600);
const absl::Time kAt = absl::FromCivil(absl::CivilSecond(2027, 1, 2, 10, 49, 11), kZone);

// Texts that the people's listener never shows: the sheet's identifier and export address, the
// spreadsheet service's host and the schedule file's path, as the inner errors carry them.
constexpr const char* kSecrets[] = {"Private_Sheet-42", "/spreadsheets/d/", "sheets.example",
                                    "127.0.0.1", "/var/lib/stage_wall"};
// Contains three of the texts in kSecrets: the host, the path and the identifier. An inner error
// that quotes it therefore trips the checks if it reaches the output.
constexpr const char* kExport =
    "https://sheets.example/spreadsheets/d/Private_Sheet-42/export?format=csv";

// A snapshot whose latest cycle failed at kAt, the third in a row. It has no last_success, so
// NewCheckView leaves the warnings out unless a test sets one.
status::ImportStatus::Snapshot FailedWith(status::Failure failure) {
  failure.time = kAt;
  return {.last_attempt = kAt,
          .last_failure = std::move(failure),
          .consecutive_failures = 3,
          .cycles_failed = 3};
}

// Each shape of failure: the words the keeper reads, and never its inner text.
TEST(CheckTest, EachFailureInPlainWordsWithoutItsInnerText) {
  // Names the host twice and the export address once, as a transfer error would. It goes into both
  // the message and the reason, so a leak from either field is caught.
  const std::string curl =
      std::string("Failed to connect to sheets.example port 443 after 3 ms: ") + kExport +
      ": Couldn't connect to server";
  // Together the cases reach every return of DescribeFailure. `problem` is the whole expected
  // sentence, and `cell` tells whether a cell must come back. Cases that name no stage rely on the
  // default not being kSave.
  struct Case {
    const char* name;
    status::Failure failure;
    const char* problem;
    bool cell;
  } cases[] = {
      {"download without an answer",
       {.message = "Ошибка при скачивании таблицы: " + curl, .reason = curl},
       "Таблицу не удалось скачать: сервис таблиц не ответил.",
       false},
      {"spreadsheet service's status code",
       {.message = "Ошибка: статус код 404 (убедитесь, что таблица публичная)"},
       "Сервис таблиц не отдал таблицу (код ответа 404).",
       false},
      {"transfer broken after the answer began, decoded as CSV",
       {.message = "Ошибка при парсинге CSV в структуру: " + curl, .reason = curl},
       "Таблицу скачали, но не смогли прочитать её как CSV.",
       false},
      {"CSV that does not decode",
       {.message = "Ошибка при парсинге CSV в структуру: line 3: bare \" in field",
        .reason = "line 3: bare \" in field"},
       "Таблицу скачали, но не смогли прочитать её как CSV.",
       false},
      {"link without an identifier",
       {.message = "Не удалось найти ID таблицы в ссылке"},
       "В настройках сервиса неверная ссылка на таблицу.",
       false},
      {"schedule file that cannot be written",
       {.stage = status::Stage::kSave,
        .message = "open /var/lib/stage_wall/schedule.json.tmp: Permission denied",
        .reason = "open /var/lib/stage_wall/schedule.json.tmp: Permission denied"},
       "Сервис не смог записать расписание у себя на диске.",
       false},
      {"date cell the parser rejects",
       {.message = "Неизвестный месяц: мартобря",
        .where = status::Cell{.row = 14, .column = "ДАТА", .text = "31 мартобря"}},
       "Неизвестный месяц: мартобря",
       true},
      {"date the parser rejects, its cell not known",
       {.message = "Неизвестный месяц: мартобря"},
       "Неизвестный месяц: мартобря",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The words are checked first on their own, then through the rendered view, since a right
    // sentence could still be lost or joined by an inner text while rendering.
    const KeeperFailure told = DescribeFailure(c.failure);
    EXPECT_EQ(told.problem, c.problem);
    EXPECT_FALSE(told.hint.empty());
    EXPECT_EQ(told.where.has_value(), c.cell);

    const CheckView view = NewCheckView(FailedWith(c.failure), {.zone = kZone});
    EXPECT_EQ(view.result, "failed");
    EXPECT_THAT(view.html, HasSubstr("Последний импорт не удался"));
    EXPECT_THAT(view.html, HasSubstr(c.problem));
    EXPECT_THAT(view.html, HasSubstr("2 января 2027, 10:49:11"));
    EXPECT_THAT(view.html, HasSubstr("неудачных подряд: 3"));
    const std::string page = RenderCheckPage(view, "Расписание");
    const std::string event = CheckEventData(view);
    // Both outputs are searched: the page adds the template, title and script around the content,
    // and the event has its own JSON escaping.
    for (const char* secret : kSecrets) {
      EXPECT_THAT(page, Not(HasSubstr(secret))) << secret;
      EXPECT_THAT(event, Not(HasSubstr(secret))) << secret;
    }
  }
}

TEST(CheckTest, FailingCellWithItsRowColumnAndText) {
  const CheckView view = NewCheckView(
      FailedWith({.message = "Неизвестный месяц: мартобря",
                  .where = status::Cell{.row = 14, .column = "ДАТА", .text = "31 мартобря"}}),
      {.zone = kZone});
  // The row stands bare while the column and text get guillemets, and the fragment fixes the order
  // of the three table cells.
  EXPECT_THAT(view.html,
              HasSubstr("<td class=\"row\">14</td><td>«ДАТА»</td><td class=\"multiline\">«31 "
                        "мартобря»</td>"));
  EXPECT_THAT(view.html, HasSubstr("Исправьте эту ячейку в таблице"));
  // FailedWith sets no last success, so the section ends with this sentence instead of the time of
  // the schedule on the wall.
  EXPECT_THAT(view.html, HasSubstr("С запуска сервиса удачных импортов не было."));
}

// A cell can hold markup, quotes, invalid UTF-8 or the page's own markers: all of it stays text.
TEST(CheckTest, SheetTextsStayText) {
  // Each piece tries a different step: the tags, quotes and ampersand try HTML escaping, the
  // marker tries the template filling, the line break tries the one-line event, and the byte 0xFF,
  // which never occurs in UTF-8, tries the replacement.
  const std::string hostile = "<script>alert('x')</script> & \"q\" /*SCRIPT*/\n\xff";
  status::ImportStatus::Snapshot s =
      FailedWith({.message = "Неизвестный месяц: " + hostile,
                  .where = status::Cell{.row = 2, .column = hostile, .text = hostile}});
  // Without a success AppendWarnings is not called, and the hostile warning below would never be
  // rendered.
  s.last_success = kAt - absl::Minutes(5);
  s.warnings = {{.kind = status::WarningKind::kBadTime,
                 .where = {.row = 7, .column = "СБОР", .text = hostile},
                 .message = "Не время суток: " + hostile}};
  const CheckView view = NewCheckView(s, {.zone = kZone});
  const std::string page = RenderCheckPage(view, "<b>Ансамбль</b>");
  EXPECT_THAT(view.html, Not(HasSubstr("<script")));
  EXPECT_THAT(view.html, Not(HasSubstr("'x'")));
  EXPECT_THAT(view.html, Not(HasSubstr("\xff")));
  // The marker and the line break pass through HTML escaping unchanged, and the bad byte becomes
  // EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_THAT(view.html, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                                   "&quot;q&quot; /*SCRIPT*/\n\xef\xbf\xbd"));
  // The page's own script and nothing more; the title escaped too.
  size_t scripts = 0;
  // Closing tags do not match, since a slash follows their '<'. A second hit would mean that a
  // cell's tag survived, or that the marker inside a cell was filled with the script.
  for (size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 1u);
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;Ансамбль&lt;/b&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("/*CONTENT*/")));
  // The event is one line of JSON, whatever line breaks the cells hold.
  const std::string event = CheckEventData(view);
  // JSON escaping writes a line break as a backslash and a letter, so the raw character must be
  // gone.
  EXPECT_EQ(event.find('\n'), std::string::npos);
  EXPECT_THAT(event, Not(HasSubstr("<script")));
  EXPECT_THAT(event, testing::StartsWith("{\"result\":\"failed\",\"html\":\""));
}

TEST(CheckTest, ResultAndWarnings) {
  // Row and text are left at their defaults, so the table is expected to show a dash for both.
  const status::Warning missing{.kind = status::WarningKind::kMissingColumn,
                                .where = {.column = "МЕСТО"},
                                .message = "В таблице нет столбца «МЕСТО»"};
  // January has 31 days, so the 33rd is 33 - 31 = 2 February.
  const status::Warning rollover{.kind = status::WarningKind::kDayRollover,
                                 .where = {.row = 5, .column = "ДАТА", .text = "33 января"},
                                 .message = "В январе нет 33-го числа: это 2 февраля"};
  // The last two cases set the same fields apart by the count. With one failure since a success an
  // hour earlier, the page is "failed" and names 09:49:11; with a count of 0 the older failure is
  // ignored.
  struct Case {
    const char* name;
    status::ImportStatus::Snapshot snapshot;
    const char* result;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"no cycle yet", {}, "none", {"Импорта ещё не было", "каждые 15 с"}, {"Предупреждения"}},
      {"clean sheet",
       {.last_attempt = kAt, .last_success = kAt, .cycles_ok = 1},
       "ok",
       {"Последний импорт прошёл успешно", "2 января 2027, 10:49:11",
        "Предупреждений нет: таблица выглядит правильно."},
       {"<table"}},
      {"warnings with their rows",
       {.last_attempt = kAt, .last_success = kAt, .cycles_ok = 1, .warnings = {missing, rollover}},
       "ok",
       {"Предупреждения (2)",
        "<td class=\"row\">—</td><td>«МЕСТО»</td><td class=\"multiline\">—</td><td>В таблице нет "
        "столбца «МЕСТО»</td>",
        "<td class=\"row\">5</td><td>«ДАТА»</td><td class=\"multiline\">«33 января»</td><td>В "
        "январе нет 33-го числа: это 2 февраля</td>"},
       {"Предупреждений нет"}},
      {"a failure after a success keeps that success's warnings",
       {.last_attempt = kAt,
        .last_success = kAt - absl::Hours(1),
        .last_failure = status::Failure{.time = kAt, .message = "Неизвестный месяц: мартобря"},
        .consecutive_failures = 1,
        .warnings = {rollover}},
       "failed",
       {"Последний импорт не удался", "На стене — расписание удачного импорта",
        "2 января 2027, 09:49:11", "Предупреждения последнего удачного импорта (1)"},
       {"прошёл успешно"}},
      {"a success after a failure",
       {.last_attempt = kAt,
        .last_success = kAt,
        .last_failure = status::Failure{.time = kAt - absl::Minutes(1), .message = "x"},
        .consecutive_failures = 0},
       "ok",
       {"Последний импорт прошёл успешно"},
       {"не удался"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The period is left at its default of 15 seconds, which the first case expects to read.
    const CheckView view = NewCheckView(c.snapshot, {.zone = kZone});
    EXPECT_EQ(view.result, c.result);
    for (const std::string& text : c.shown) EXPECT_THAT(view.html, HasSubstr(text));
    for (const std::string& text : c.not_shown) EXPECT_THAT(view.html, Not(HasSubstr(text)));
    const std::string page = RenderCheckPage(view, "Расписание");
    // Checks that the result fills the attribute in the template; the next check, that the content
    // enters the page unchanged.
    EXPECT_THAT(page,
                HasSubstr("<main id=\"check\" data-result=\"" + std::string(c.result) + "\""));
    EXPECT_THAT(page, HasSubstr(view.html));
  }
}

}  // namespace
}  // namespace stage_wall::web::wall
