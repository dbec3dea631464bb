// The sheet's warnings: the header row against the declared columns, then each row as the
// mapping groups it.
#include "internal/importer/checks.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "internal/dates/parser.h"
#include "internal/sheet/csv.h"
#include "internal/sheet/sheet_columns.h"
#include "internal/text/plural.h"

namespace stage_wall::importer {
namespace {

namespace columns = sheet::sheet_columns;
using status::WarningKind;

// Nothing reads the weekday, so its column may be missing or misspelt without harm.
bool Checked(const sheet::Column<performance>& column) { return column.field != &performance::Day; }

// Whether a row becomes a performance: mapSchedule skips the others, and their dates with them.
bool Skipped(const performance& row) { return row.Name.empty() || row.Name == "-"; }

// The first "H:MM" or "HH:MM" in `text` (not part of a longer run of digits) that is no time of
// day, or "" when there is none. 24:00 is the day's end, a time of day too.
std::string_view BadTime(std::string_view text) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    size_t start = colon;
    while (start > 0 && digit(start - 1)) --start;
    const size_t hour_digits = colon - start;
    if (hour_digits < 1 || hour_digits > 2) continue;
    if (!digit(colon + 1) || !digit(colon + 2) || digit(colon + 3)) continue;
    const int hour = std::stoi(std::string(text.substr(start, hour_digits)));
    const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if ((hour <= 23 && minute <= 59) || (hour == 24 && minute == 0)) continue;
    return text.substr(start, hour_digits + 3);
  }
  return {};
}

// "2 февраля", with the year when it is not the year the cell was read in.
std::string DayText(const absl::CivilDay& day, bool other_year) {
  std::string out = absl::StrFormat("%d %s", day.day(), dates::ruMonths[day.month() - 1].name);
  if (other_year) out += absl::StrFormat(" %d года", day.year());
  return out;
}

size_t RowNumber(const sheet::SheetLayout& layout, size_t index) {
  return index < layout.rows.size() ? layout.rows[index] : index + 2;
}

// `text` cut to kMaxCellBytes, between characters.
std::string CutText(std::string_view text) {
  if (text.size() <= kMaxCellBytes) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  size_t end = kMaxCellBytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

// A performance as the calendar knows it: its day's date, its name and its place. The texts view
// the rows, which outlive the check.
struct PerformanceKey {
  std::string date;
  std::string_view name, place;
  friend bool operator==(const PerformanceKey&, const PerformanceKey&) = default;
  struct Hash {
    size_t operator()(const PerformanceKey& k) const {
      const std::hash<std::string_view> h;
      return (h(k.date) * 31 + h(k.name)) * 31 + h(k.place);
    }
  };
};

class Checker {
 public:
  Checker(std::span<const performance> rows, const sheet::SheetLayout& layout,
          const dates::IDateParser& dates, size_t max_warnings)
      : rows_(rows), layout_(layout), dates_(dates), max_(max_warnings) {}

  SheetFindings Run() && {
    if (!layout_.header.empty()) CheckHeader();
    CheckRows();
    return std::move(found_);
  }

 private:
  // Counts a warning of `kind`; true when it is to be kept, and then the caller adds it.
  bool Keep(WarningKind kind) {
    ++found_.counts[static_cast<size_t>(kind)];
    return found_.warnings.size() < max_;
  }
  void Add(WarningKind kind, status::Cell where, std::string message) {
    found_.warnings.push_back({kind, std::move(where), std::move(message)});
  }

  void CheckHeader() {
    const std::span<const sheet::Column<performance>> declared = performance::kColumns;
    std::vector<bool> bound(declared.size(), false);
    for (int field : layout_.binding) {
      if (field >= 0) bound[static_cast<size_t>(field)] = true;
    }
    for (size_t f = 0; f < declared.size(); ++f) {
      if (bound[f] || !Checked(declared[f]) || !Keep(WarningKind::kMissingColumn)) continue;
      Add(WarningKind::kMissingColumn, {0, std::string(declared[f].header), ""},
          absl::StrFormat("В строке заголовков нет столбца «%s»: у всех выступлений это поле "
                          "пустое.",
                          declared[f].header));
    }
    for (size_t j = 0; j < layout_.header.size(); ++j) {
      if (j < layout_.binding.size() && layout_.binding[j] >= 0) continue;
      const std::string& cell = layout_.header[j];
      for (const sheet::Column<performance>& column : declared) {
        if (!Checked(column) || !sheet::LooseHeaderMatch(cell, column.header)) continue;
        if (Keep(WarningKind::kLooseHeader)) {
          Add(WarningKind::kLooseHeader, {1, std::string(column.header), CutText(cell)},
              absl::StrFormat("Заголовок похож на «%s», но не совпадает с ним точно (те же "
                              "заглавные и строчные буквы, те же пробелы), поэтому столбец не "
                              "читается.",
                              column.header));
        }
        break;
      }
    }
  }

  void CheckRows() {
    // The header says whether a name can be there at all; without the column every dated row
    // would repeat what the missing column's warning says.
    bool names_bound = layout_.header.empty();
    for (int field : layout_.binding) {
      if (field >= 0 && performance::kColumns[field].field == &performance::Name) {
        names_bound = true;
      }
    }
    std::string day_key;  // the current day's date as the calendar knows it; "" while undated
    bool dated = false;
    std::unordered_map<PerformanceKey, size_t, PerformanceKey::Hash> seen;  // -> first row's index
    for (size_t i = 0; i < rows_.size(); ++i) {
      const performance& row = rows_[i];
      if (Skipped(row)) {
        if (row.Name.empty() && !row.Date.empty() && names_bound &&
            Keep(WarningKind::kDateWithoutName)) {
          Add(WarningKind::kDateWithoutName, CellAt(layout_, i, columns::kDate, row.Date),
              "У строки с датой нет названия: строка пропущена вместе с датой, и выступления "
              "под ней без своей даты попадут в предыдущий день. Чтобы пропустить строку "
              "нарочно, впишите в название «-».");
        }
        continue;
      }
      if (!row.Date.empty()) {
        dated = true;
        day_key = CheckDate(i, row.Date);
      } else if (!dated) {
        CheckUndated(i);
      }
      CheckTime(i, columns::kTimeCollection, row.TimeCollection);
      CheckTime(i, columns::kTimeStart, row.TimeStart);

      auto [first, added] = seen.emplace(PerformanceKey{day_key, row.Name, row.Place}, i);
      if (!added && Keep(WarningKind::kDuplicatePerformance)) {
        Add(WarningKind::kDuplicatePerformance, CellAt(layout_, i, columns::kName, row.Name),
            absl::StrFormat("Это выступление (та же дата, название и место) уже есть в строке %d.",
                            RowNumber(layout_, first->second)));
      }
    }
  }

  // Warns about a day number past the month's end; returns the day's date as "YYYY-MM-DD"
  // ("?" for a cell the parser rejects, which fails the import anyway).
  std::string CheckDate(size_t i, std::string_view cell) {
    absl::StatusOr<models::DateTime> date = dates_.Parse(cell);
    std::optional<dates::DayMonth> written = dates::ReadDayMonth(cell);
    if (!date.ok() || !written) return "?";
    const absl::CivilDay day(date->Civil().cs);
    // The written day counted from the first of its month in year 0: how far it carries.
    const absl::CivilDay carried(0, written->month, written->day);
    if (day.month() != written->month || day.day() != written->day) {
      if (Keep(WarningKind::kDayRollover)) {
        Add(WarningKind::kDayRollover, CellAt(layout_, i, columns::kDate, cell),
            absl::StrFormat("В этом месяце нет такого дня: дата прочитана как %s.",
                            DayText(day, carried.year() != 0)));
      }
    }
    return absl::FormatCivilTime(day);
  }

  // Rows before the first dated one: one warning, at the first of them.
  void CheckUndated(size_t i) {
    if (undated_warned_) return;
    undated_warned_ = true;
    size_t n = 0;
    for (size_t k = i; k < rows_.size() && (Skipped(rows_[k]) || rows_[k].Date.empty()); ++k) {
      if (!Skipped(rows_[k])) ++n;
    }
    if (!Keep(WarningKind::kUndatedPerformances)) return;
    Add(WarningKind::kUndatedPerformances, CellAt(layout_, i, columns::kName, rows_[i].Name),
        absl::StrFormat("%d %s %s выше первой строки с датой и %s в день без даты.", n,
                        text::RussianPlural(n, "выступление", "выступления", "выступлений"),
                        text::RussianPlural(n, "стоит", "стоят", "стоят"),
                        text::RussianPlural(n, "попадает", "попадают", "попадают")));
  }

  void CheckTime(size_t i, std::string_view column, std::string_view cell) {
    const std::string_view bad = BadTime(cell);
    if (bad.empty() || !Keep(WarningKind::kBadTime)) return;
    Add(WarningKind::kBadTime, CellAt(layout_, i, column, cell),
        absl::StrFormat("«%s» похоже на время, но такого времени суток нет: часы бывают от 0 до "
                        "23, минуты от 0 до 59.",
                        bad));
  }

  std::span<const performance> rows_;
  const sheet::SheetLayout& layout_;
  const dates::IDateParser& dates_;
  const size_t max_;
  bool undated_warned_ = false;
  SheetFindings found_;
};

}  // namespace

SheetFindings CheckSheet(std::span<const performance> rows, const sheet::SheetLayout& layout,
                         const dates::IDateParser& dates, size_t max_warnings) {
  return Checker(rows, layout, dates, max_warnings).Run();
}

status::Cell CellAt(const sheet::SheetLayout& layout, size_t index, std::string_view column,
                    std::string_view text) {
  return {static_cast<int64_t>(RowNumber(layout, index)), std::string(column), CutText(text)};
}

}  // namespace stage_wall::importer
