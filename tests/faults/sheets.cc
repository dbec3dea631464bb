/*
 * Builds a CSV sheet row by row and, beside it, the days an import of it should yield, then
 * encodes those days into the expected file bytes. Each cell and its expected value are written
 * separately, so a change to one needs the matching change to the other.
 */
#include "tests/faults/sheets.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/dates/parser.h"
#include "internal/store/service.h"

namespace stage_wall::faults {

Sheet MakeSheet(const std::string& tag, int rows) {
  static constexpr const char* kMonths[] = {"января", "марта", "мая", "июля", "октября"};
  const std::unique_ptr<dates::IDateParser> dates = dates::NewDateParser();
  Sheet sheet;
  sheet.csv =
      "ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,"
      "КОСТЮМЫ\r\n";
  for (int i = 0; i < rows; ++i) {
    if (i % 7 == 3) {  // never a dated row: the date of a skipped row is ignored anyway
      absl::StrAppend(&sheet.csv, ",,-,,,,,\r\n");
      continue;
    }
    // Row 5 gives "2 марта", row 15 "4 июля". Row 10 was skipped above, so rows 11 to 14 join the
    // day of row 5.
    const std::string date =
        i % 5 == 0 ? absl::StrFormat("%d %s", i / 5 % 28 + 1, kMonths[i / 5 % 5]) : "";
    models::DayPerformance p{
        .TimeCollection = absl::StrFormat("%d:00\nу входа", 10 + i % 10),
        .TimeStart = absl::StrFormat("%d:30", 11 + i % 10),
        .Place = absl::StrFormat("ДК \"Звезда\" %s", tag),
        .Name = absl::StrFormat("Концерт %s-%d", tag, i),
        .Numbers = {{"Калинка"}, {" Барыня"}, {absl::StrCat("Вальс ", i)}},
        .Costumes = "красные & белые",
    };
    // The cell's CRLF is expected back as a bare newline, and the space before Барыня is kept.
    // `tag` goes in unescaped, so it must hold no comma, quote or line break.
    absl::StrAppendFormat(&sheet.csv, "%s,пн,%s,\"ДК \"\"Звезда\"\" %s\",\"%s\",%s,\"%s\",%s\r\n",
                          date, p.Name, tag, absl::StrFormat("%d:00\r\nу входа", 10 + i % 10),
                          p.TimeStart, absl::StrFormat("Калинка, Барыня,Вальс %d", i), p.Costumes);
    // Row 0 is dated, so every dated row opens a day and no undated day comes first.
    if (!date.empty()) sheet.days.emplace_back().Date = *dates->Parse(date);
    auto& list = sheet.days.back().Performances;
    if (!list) list.emplace();
    list->push_back(std::move(p));
  }
  // With no rows the expectation is one default day, not an empty list.
  if (sheet.days.empty()) sheet.days.emplace_back();
  (void)store::EncodeSchedule(sheet.days, sheet.file);
  return sheet;
}

}  // namespace stage_wall::faults
