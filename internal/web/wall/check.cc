/*
 * Turns a snapshot of the import's status into Russian HTML for the keeper. NewCheckView chooses
 * the result, then appends the result section, the warnings and a closing line to one string; a
 * failure passes through DescribeFailure first, which swaps inner error texts for plain sentences.
 * RenderCheckPage and CheckEventData both take the finished CheckView, so the page and the event
 * carry the same markup. Neither escapes view.html for HTML again, so whatever is appended to it
 * must be markup already, with sheet texts passed through Escaped. No state is kept between calls.
 */
#include "internal/web/wall/check.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/text/html.h"
#include "internal/text/json.h"
#include "internal/text/utf8.h"
#include "internal/web/wall/month_names.h"
#include "internal/web/wall/page.h"

namespace stage_wall::web::wall {
namespace {

// The sheet's messages as the downloader words them; what follows each is the inner text.
constexpr std::string_view kNoSheetID = "Не удалось найти ID таблицы в ссылке";
// DescribeFailure recognises a failure by these exact bytes, the closing colon and space included.
// If the downloader's wording changes, these must change with it: an unmatched message falls
// through to the last branch there, which shows it word for word.
constexpr std::string_view kDownloadFailed = "Ошибка при скачивании таблицы: ";
constexpr std::string_view kStatusCode = "Ошибка: статус код ";
constexpr std::string_view kDecodeFailed = "Ошибка при парсинге CSV в структуру: ";

constexpr std::string_view kAskTheOperator =
    "Таблица тут ни при чём. Если это не пройдёт само, сообщите тому, кто ведёт сервис.";

// Text for HTML content and quoted attributes; bytes that are no UTF-8 become U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  // Declared outside the branch because `s` may point into it until the append at the end.
  std::string valid;
  if (!text::IsValidUtf8(s)) {
    text::AppendReplacingInvalidUtf8(valid, s);
    s = valid;
  }
  text::AppendHtmlEscaped(out, s);
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

// "2 января 2027, 07:49:11" in `zone`, inside a <time> element.
std::string TimeHTML(absl::Time t, absl::TimeZone zone) {
  const absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  // The attribute holds the machine form with the zone's offset, such as
  // 2027-01-02T10:49:11+03:00; the visible text is the same moment in words. Civil months count
  // from 1 and the name table from 0, so January reads kMonthNames[0].
  return absl::StrCat("<time datetime=\"", absl::FormatTime(absl::RFC3339_sec, t, zone), "\">",
                      c.day(), " ", kMonthNames[c.month() - 1], " ", c.year(), ", ",
                      absl::FormatTime("%H:%M:%S", t, zone), "</time>");
}

// "каждые 15 с", the way the keeper is told how soon a fix shows.
std::string PeriodText(absl::Duration period) {
  // ToInt64Seconds drops the fraction, so 250 ms would read as 0 seconds; periods under one second
  // are given in milliseconds instead.
  if (period >= absl::Seconds(1))
    return absl::StrCat("каждые ", absl::ToInt64Seconds(period), " с");
  return absl::StrCat("каждые ", absl::ToInt64Milliseconds(period), " мс");
}

// A cell's row, column and text as table cells; a dash for what the cell does not have.
void AppendCellColumns(std::string& out, const status::Cell& cell) {
  out.append("<td class=\"row\">");
  // Rows count from 1 here; 0 stands for no row, as in a warning about a missing column.
  out.append(cell.row > 0 ? absl::StrCat(cell.row) : "—");
  out.append("</td><td>");
  if (cell.column.empty()) {
    out.append("—");
  } else {
    out.append("«").append(Escaped(cell.column)).append("»");
  }
  out.append("</td><td class=\"multiline\">");
  if (cell.text.empty()) {
    out.append("—");
  } else {
    out.append("«").append(Escaped(cell.text)).append("»");
  }
  out.append("</td>");
}

// Requires s.last_failure to be set, since it is dereferenced unchecked; NewCheckView calls this
// only after testing it.
void AppendFailure(std::string& out, const status::ImportStatus::Snapshot& s,
                   const CheckOptions& options) {
  const status::Failure& failure = *s.last_failure;
  const KeeperFailure told = DescribeFailure(failure);
  out.append("<section class=\"result failed\">\n<h2>Последний импорт не удался</h2>\n");
  absl::StrAppend(&out, "<p>Попытка: ", TimeHTML(failure.time, options.zone),
                  "; неудачных подряд: ", s.consecutive_failures, ".</p>\n");
  if (told.where) {
    out.append(
        "<table class=\"cells\"><thead><tr><th>Строка</th><th>Столбец</th><th>Ячейка</th></tr>"
        "</thead>\n<tbody><tr>");
    AppendCellColumns(out, *told.where);
    out.append("</tr></tbody></table>\n");
  }
  // The problem may be the date parser's message, which quotes the cell, so it is escaped like any
  // sheet text.
  out.append("<p class=\"problem\">").append(Escaped(told.problem)).append("</p>\n");
  out.append("<p class=\"hint\">").append(Escaped(told.hint)).append("</p>\n");
  if (s.last_success) {
    absl::StrAppend(&out, "<p class=\"muted\">На стене — расписание удачного импорта ",
                    TimeHTML(*s.last_success, options.zone), ".</p>\n");
  } else {
    out.append("<p class=\"muted\">С запуска сервиса удачных импортов не было.</p>\n");
  }
  out.append("</section>\n");
}

// The warnings belong to the last successful import even when the latest cycle failed. `failed`
// changes only the wording, so that the keeper does not take them for findings of the failed
// attempt.
void AppendWarnings(std::string& out, const status::ImportStatus::Snapshot& s, bool failed) {
  out.append("<section class=\"warnings\">\n");
  if (s.warnings.empty()) {
    out.append(failed
                   ? "<h2>Предупреждения</h2>\n<p>Последний удачный импорт ничего подозрительного "
                     "не нашёл.</p>\n"
                   : "<h2>Предупреждения</h2>\n<p>Предупреждений нет: таблица выглядит "
                     "правильно.</p>\n");
    out.append("</section>\n");
    return;
  }
  absl::StrAppend(&out, "<h2>Предупреждения", failed ? " последнего удачного импорта" : "", " (",
                  s.warnings.size(), ")</h2>\n");
  out.append(
      "<p class=\"muted\">Импорт прошёл, но эти места таблицы выглядят ошибочными.</p>\n"
      "<table class=\"cells\"><thead><tr><th>Строка</th><th>Столбец</th><th>Ячейка</th>"
      "<th>Что не так</th></tr></thead>\n<tbody>\n");
  for (const status::Warning& w : s.warnings) {
    out.append("<tr>");
    AppendCellColumns(out, w.where);
    out.append("<td>").append(Escaped(w.message)).append("</td></tr>\n");
  }
  out.append("</tbody></table>\n</section>\n");
}

}  // namespace

// The stage is tested before any text, so a save error gets its fixed sentence whatever its
// message says. The cell is copied ahead of the branches, so every return carries it when the
// failure has one.
KeeperFailure DescribeFailure(const status::Failure& failure) {
  KeeperFailure out;
  out.where = failure.where;
  const std::string_view message = failure.message;
  if (failure.stage == status::Stage::kSave) {
    out.problem = "Сервис не смог записать расписание у себя на диске.";
    out.hint = kAskTheOperator;
    return out;
  }
  // Compared whole, because nothing follows this message; the others carry an inner text and are
  // matched by their beginning.
  if (message == kNoSheetID) {
    out.problem = "В настройках сервиса неверная ссылка на таблицу.";
    out.hint = "Сообщите тому, кто ведёт сервис.";
    return out;
  }
  if (message.starts_with(kDownloadFailed)) {
    out.problem = "Таблицу не удалось скачать: сервис таблиц не ответил.";
    out.hint = kAskTheOperator;
    return out;
  }
  if (message.starts_with(kStatusCode)) {
    // Only the code's digits: nothing else of the answer is shown.
    std::string_view rest = message.substr(kStatusCode.size());
    size_t digits = 0;
    while (digits < rest.size() && absl::ascii_isdigit(static_cast<unsigned char>(rest[digits]))) {
      ++digits;
    }
    // "404 (убедитесь…" gives three digits and the sentence with 404. No digits, or more than
    // three, give the sentence without a code.
    out.problem = digits > 0 && digits <= 3 ? "Сервис таблиц не отдал таблицу (код ответа " +
                                                  std::string(rest.substr(0, digits)) + ")."
                                            : "Сервис таблиц не отдал таблицу.";
    out.hint =
        "Проверьте, что доступ к таблице открыт всем, у кого есть ссылка (режим «Читатель»).";
    return out;
  }
  if (message.starts_with(kDecodeFailed)) {
    out.problem = "Таблицу скачали, но не смогли прочитать её как CSV.";
    out.hint = kAskTheOperator;
    return out;
  }
  // What remains of the reading is the dates' message, made of the cell's own text.
  out.problem = failure.message;
  // "This cell" makes sense only when the page shows the cell above the hint; otherwise the keeper
  // has to find it by the date in the message.
  out.hint = out.where ? "Исправьте эту ячейку в таблице: следующий импорт подхватит исправление."
                       : "Исправьте ячейку с этой датой в таблице: следующий импорт подхватит "
                         "исправление.";
  return out;
}

CheckView NewCheckView(const status::ImportStatus::Snapshot& s, const CheckOptions& options) {
  CheckView view;
  std::string& out = view.html;
  // The last cycle failed when a failure is newer than the last success.
  const bool failed = s.last_failure && s.consecutive_failures > 0;
  // A stored failure can outlast a later success, so the count decides: a failure from a minute
  // ago with a count of 0 still gives "ok".
  if (failed) {
    view.result = "failed";
    AppendFailure(out, s, options);
  } else if (s.last_success) {
    view.result = "ok";
    absl::StrAppend(&out,
                    "<section class=\"result ok\">\n<h2>Последний импорт прошёл успешно</h2>\n"
                    "<p>Время: ",
                    TimeHTML(*s.last_success, options.zone), ".</p>\n</section>\n");
  } else {
    view.result = "none";
    absl::StrAppend(&out,
                    "<section class=\"result none\">\n<h2>Импорта ещё не было</h2>\n<p>Сервис "
                    "забирает таблицу ",
                    PeriodText(options.import_period),
                    "; страница покажет итог сама.</p>\n</section>\n");
  }
  // Depends on a success, not on the result: a failure after a success still lists that success's
  // warnings, while a failure with none before it has no list to show.
  if (s.last_success) AppendWarnings(out, s, failed);
  absl::StrAppend(&out, "<p class=\"muted\">Сервис забирает таблицу ",
                  PeriodText(options.import_period),
                  ". Эта страница показывает только то, что видно в самой таблице.</p>\n");
  return view;
}

std::string RenderCheckPage(const CheckView& view, std::string_view title) {
  // The markers in the order the template holds them; each is looked for after the one before,
  // so that none is found inside what was filled in (a sheet's text can hold "/*SCRIPT*/").
  const std::string escaped_title = Escaped(title);
  const std::string style = std::string(kWallCss).append(kCheckCss);
  // The entries are views, so the title and style are kept in named strings that live past the
  // loop. Each entry fills one occurrence, which is why the title is listed twice.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"/*TITLE*/", escaped_title}, {"/*STYLE*/", style},       {"/*TITLE*/", escaped_title},
      {"/*RESULT*/", view.result},  {"/*CONTENT*/", view.html}, {"/*SCRIPT*/", kCheckJs}};
  std::string html;
  html.reserve(kCheckHtml.size() + style.size() + view.html.size() + kCheckJs.size());
  size_t from = 0;
  for (const auto& [marker, with] : fills) {
    const size_t at = kCheckHtml.find(marker, from);
    // `from` stays where it was, so a marker the template lacks costs nothing but its own text and
    // the later ones are still found.
    if (at == std::string_view::npos) continue;
    html.append(kCheckHtml.substr(from, at - from)).append(with);
    from = at + marker.size();
  }
  // The template's tail after the last marker found.
  html.append(kCheckHtml.substr(from));
  return html;
}

std::string CheckEventData(const CheckView& view) {
  // The HTTP bodies' escaping: the markup's '<' and '>' stay one byte each (the data never
  // stands inside a <script>), and control characters, line breaks too, are escaped.
  std::string out = "{\"result\":";
  // AppendJsonString writes the surrounding quotes itself; the literals here add just the keys and
  // punctuation.
  text::AppendJsonString(out, view.result, text::JsonPolicy::kGateway);
  out.append(",\"html\":");
  text::AppendJsonString(out, view.html, text::JsonPolicy::kGateway);
  out.push_back('}');
  return out;
}

}  // namespace stage_wall::web::wall
