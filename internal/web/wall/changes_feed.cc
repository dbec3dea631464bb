// The journal's sets rendered for people and web pages: JSON, Atom and the lines they read.
#include "internal/web/wall/changes_feed.h"

#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/models/date_time.h"
#include "internal/text/absl_view.h"
#include "internal/text/plural.h"
#include "internal/text/utf8.h"
#include "internal/web/wall/month_names.h"

namespace stage_wall::web::wall {
namespace {

using changes::Change;
using changes::ChangeSet;
using changes::FieldChange;
using changes::JournalView;
using changes::Kind;
using text::Av;

// Atom pages kept per picture, one per address the feed was asked at: past this many they are
// all dropped (a Host header is the client's to choose).
constexpr size_t kMaxAtomAddresses = 16;

constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
constexpr std::string_view kNothing = "\xE2\x80\x94";  // "—", a value left empty

// To the second in the local zone, as the wall's other times are written.
void AppendTime(std::string& out, absl::Time t) {
  // The fraction of a second is dropped here, so none can reach the written time.
  const models::DateTime d = models::DateTime::Local(absl::FromUnixSeconds(absl::ToUnixSeconds(t)));
  out.push_back('"');
  // A time that fails to format still leaves a time between the quotes, so the field stays a JSON
  // string.
  if (!models::AppendRFC3339(d, out).ok()) out.append("0001-01-01T00:00:00Z");
  out.push_back('"');
}

// The feed's times are in UTC, unlike those of the JSON, so their text does not depend on the
// wall's zone.
std::string AtomTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(absl::ToUnixSeconds(t)),
                          absl::UTCTimeZone());
}

// Text and attribute values of XML 1.0 (and of the HTML inside it): the markup characters as
// references, invalid UTF-8 as U+FFFD, and the characters XML cannot hold (the C0 controls but
// tab and line breaks, U+FFFE, U+FFFF) dropped.
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Length 0 marks a byte that starts no well-formed sequence. That one byte is replaced and
      // the scan goes on at the next, so "\xFF" before "a" gives U+FFFD and then "a".
      const size_t n = text::WellFormedLength(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
        continue;
      }
      const std::string_view seq = s.substr(i, n);
      if (seq != "\xEF\xBF\xBE" && seq != "\xEF\xBF\xBF") out.append(seq);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      default:
        // The apostrophe passes unchanged, so attribute values built with this must stand in
        // double quotes.
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
    }
  }
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

// A value as a line shows it: outer blanks cut, line breaks as ", ", nothing as "—".
std::string Shown(std::string_view value) {
  // Trimming comes before the empty test so that a value of blanks alone also counts as empty.
  value = text::TrimWhiteSpace(value);
  if (value.empty()) return std::string(kNothing);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n') {
      out.push_back(value[i]);
      continue;
    }
    while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n')) ++i;
    // A run of breaks gives one separator: "a\r\n\r\nb" becomes "a, b". Here `i` stands on the
    // last break of the run and the loop steps past it.
    out.append(", ");
  }
  return out;
}

// "2025-03-08" as «8 марта», with the year when it is not `year`; «без даты» for none.
std::string DateShown(std::string_view date, int year) {
  int y = 0, m = 0, d = 0;
  // The length is tested first, so positions 4 and 7 exist when they are read. The month must be
  // within 1 to 12 because it indexes kMonthNames.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
      !absl::SimpleAtoi(Av(date.substr(0, 4)), &y) ||
      !absl::SimpleAtoi(Av(date.substr(5, 2)), &m) ||
      !absl::SimpleAtoi(Av(date.substr(8, 2)), &d) || m < 1 || m > 12) {
    // Text that does not parse is shown as it stands: "2025-13-01" comes back unchanged.
    return date.empty() ? "без даты" : std::string(date);
  }
  std::string out = absl::StrFormat("%d %s", d, kMonthNames[m - 1]);
  // For year 2025, "2026-01-05" gives «5 января 2026» and "2025-12-24" gives «24 декабря».
  if (y != year) absl::StrAppend(&out, " ", y);
  return out;
}

// Around midnight at New Year the local year can differ from the UTC one.
int YearOf(absl::Time t) {
  return static_cast<int>(absl::ToCivilYear(t, models::LocalZone()).year());
}

// What happened to the performance, after its name. As markup (`html`), the old values are
// struck through and everything is escaped.
std::string What(const Change& change, int year, bool html) {
  auto text = [html](std::string_view s) { return html ? Escaped(s) : std::string(s); };
  auto old = [&](std::string_view s) {
    return html ? absl::StrCat("<del>", Escaped(s), "</del>") : std::string(s);
  };
  std::string out;
  auto fields = [&] {
    for (const FieldChange& f : change.fields) {
      // `out` may already hold the words about a move, which then need the separator; for kChanged
      // the first field starts the text.
      if (!out.empty()) out.append("; ");
      absl::StrAppend(&out, text(changes::FieldLabel(f.field)), " ", old(Shown(f.before)),
                      Av(kArrow), text(Shown(f.after)));
    }
  };
  switch (change.kind) {
    case Kind::kAdded:
      out = "новое выступление";
      // The markup form leaves the date out because RenderAtom writes it ahead of this text; the
      // same goes for a removal.
      if (!html) absl::StrAppend(&out, ", ", DateShown(change.performance.date, year));
      break;
    case Kind::kRemoved:
      out = "убрано из расписания";
      if (!html) absl::StrAppend(&out, " (", DateShown(change.performance.date, year), ")");
      break;
    case Kind::kMoved:
      // A move without `was` passes an empty date, which reads «без даты».
      out = absl::StrCat("перенесено с ", old(DateShown(change.was ? change.was->date : "", year)),
                         " на ", text(DateShown(change.performance.date, year)));
      fields();
      break;
    case Kind::kChanged:
      fields();
      // A change that lists no fields still needs words after the name.
      if (out.empty()) out = "изменено";
      break;
  }
  return out;
}

}  // namespace

void AppendChangesJSON(const JournalView& view, absl::Time since, std::string& out) {
  absl::StrAppend(&out, "{\"version\":", view.version, ",\"sets\":[");
  bool first_set = true;
  // The walk starts at the back and stops at the first set not later than `since`, so it relies on
  // the sets being stored in order of time. A set recorded exactly at `since` is left out.
  for (auto set = view.sets.rbegin(); set != view.sets.rend() && set->at > since; ++set) {
    if (!first_set) out.push_back(',');
    first_set = false;
    absl::StrAppend(&out, "{\"id\":", set->id, ",\"time\":");
    AppendTime(out, set->at);
    out.append(",\"changes\":[");
    for (size_t i = 0; i < set->changes.size(); ++i) {
      if (i > 0) out.push_back(',');
      changes::AppendChangeJSON(out, set->changes[i], changes::AbsentWas::kNull);
    }
    out.append("]}");
  }
  out.append("]}");
}

// The line is not escaped; a caller that puts it into markup must do so, as RenderAtom does with
// the title.
std::string DescribeChange(const Change& change, int year) {
  return absl::StrCat(Shown(change.performance.name), ": ", What(change, year, false));
}

std::string ChangeSetTitle(const ChangeSet& set) {
  // Returning here also keeps front() and the subtraction below off an empty vector.
  if (set.changes.empty()) return "Изменения в расписании";
  // Dates are told relative to the year the set was recorded in, not the current one, so a title
  // does not change as time passes.
  std::string title = DescribeChange(set.changes.front(), YearOf(set.at));
  if (const size_t more = set.changes.size() - 1; more > 0) {
    absl::StrAppend(&title, " и ещё ", more, " ",
                    Av(text::RussianPlural(more, "изменение", "изменения", "изменений")));
  }
  return title;
}

std::string FeedAddress(std::string_view page) {
  // The query goes first, or a slash inside it, as in "?x=/y/", would be taken for part of the
  // path.
  page = page.substr(0, page.find_first_of("?#"));
  const size_t authority = page.find("//");
  const size_t path = page.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  if (path == std::string_view::npos) return absl::StrCat(Av(page), "/changes.atom");
  // Whatever follows the last slash is replaced: "/stage/index.html" gives "/stage/changes.atom".
  return absl::StrCat(Av(page.substr(0, page.rfind('/') + 1)), "changes.atom");
}

std::string RenderAtom(const JournalView& view, const AtomLinks& links, std::string_view title) {
  const std::string feed = Escaped(links.feed), page = Escaped(links.page);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"ru\">\n";
  // A journal without sets is dated to the Unix epoch, a fixed time, so its feed comes out the
  // same at each rendering.
  absl::StrAppend(&out, "<id>", feed, "</id>\n<title>", Escaped(title),
                  " \xE2\x80\x94 изменения</title>\n<updated>",
                  AtomTime(view.sets.empty() ? absl::UnixEpoch() : view.sets.back().at),
                  "</updated>\n<link rel=\"self\" type=\"application/atom+xml\" href=\"", feed,
                  "\"/>\n<link rel=\"alternate\" type=\"text/html\" href=\"", page,
                  "\"/>\n<author><name>", Escaped(title),
                  "</name></author>\n<generator>stage_wall</generator>\n");
  for (auto set = view.sets.rbegin(); set != view.sets.rend(); ++set) {
    const int year = YearOf(set->at);
    // `content` is HTML whose texts are escaped as they are added. It is escaped once more as a
    // whole when it goes into the entry, so a feed reader that undoes the XML layer is left with
    // valid HTML.
    std::string content = "<ul>";
    for (const Change& c : set->changes) {
      absl::StrAppend(&content, "<li><b>", Escaped(Shown(c.performance.name)), "</b>, ",
                      Escaped(DateShown(c.performance.date, year)));
      // Shown would turn a blank place into "—", so it is skipped instead.
      if (!text::TrimWhiteSpace(c.performance.place).empty()) {
        absl::StrAppend(&content, ", ", Escaped(Shown(c.performance.place)));
      }
      // What has already escaped its texts and added <del> tags; escaping its result here would
      // show those tags as text.
      absl::StrAppend(&content, ": ", What(c, year, true), "</li>");
    }
    content.append("</ul>");
    absl::StrAppend(&out, "<entry>\n<id>", feed, "#", set->id, "-", absl::ToUnixSeconds(set->at),
                    "</id>\n<title>", Escaped(ChangeSetTitle(*set)), "</title>\n<updated>",
                    AtomTime(set->at),
                    "</updated>\n<link rel=\"alternate\" type=\"text/html\" href=\"", page,
                    "\"/>\n<content type=\"html\">", Escaped(content), "</content>\n</entry>\n");
  }
  out.append("</feed>\n");
  return out;
}

ChangesFeed::ChangesFeed(ChangesSource source, std::string title)
    : source_(std::move(source)), title_(std::move(title)) {}

std::shared_ptr<const ChangesFeed::Rendered> ChangesFeed::Current() {
  // One empty picture serves all calls, so the comparison by address below also finds the cached
  // rendering when the source has nothing.
  static const auto* const kEmpty =
      new std::shared_ptr<const JournalView>(std::make_shared<const JournalView>());
  std::shared_ptr<const JournalView> view = source_ ? source_() : nullptr;
  if (!view) view = *kEmpty;
  {
    std::lock_guard lock(mu_);
    // Pictures are told apart by address, not content: the source must hand out a new object when
    // the journal changes.
    if (last_ && last_->view == view) return last_;
  }
  // Rendering runs outside the lock. Two callers that meet a new picture together may both render
  // it, and the later one to lock is kept.
  auto rendered = std::make_shared<Rendered>();
  std::string body;
  AppendChangesJSON(*view, absl::InfinitePast(), body);
  rendered->json = Represent(body, EntityTag(body));
  if (!view->sets.empty()) rendered->modified = view->sets.back().at;
  // The move comes last because the JSON and the time above are read through `view`.
  rendered->view = std::move(view);
  std::lock_guard lock(mu_);
  last_ = rendered;
  // The kept feeds were made from the previous rendering.
  atom_.clear();
  return last_;
}

std::shared_ptr<const Representation> ChangesFeed::Atom(const Rendered& rendered,
                                                        const std::string& page) {
  {
    std::lock_guard lock(mu_);
    // The map belongs to `last_` alone. A caller still holding an earlier Rendered gets a feed of
    // its own picture, made anew and not kept.
    if (last_.get() == &rendered) {
      if (auto it = atom_.find(page); it != atom_.end()) return it->second;
    }
  }
  std::string body = RenderAtom(*rendered.view, {.page = page, .feed = FeedAddress(page)}, title_);
  auto made = std::make_shared<const Representation>(Represent(body, EntityTag(body)));
  std::lock_guard lock(mu_);
  // `last_` may have been replaced during the unlocked rendering; storing now would file this feed
  // under another picture.
  if (last_.get() != &rendered) return made;
  // With 16 addresses kept, the next one empties the map and becomes its sole entry. Feeds already
  // handed out live on through their shared_ptr.
  if (atom_.size() >= kMaxAtomAddresses) atom_.clear();
  // If another caller stored this page meanwhile, emplace leaves that entry in place.
  atom_.emplace(page, made);
  return made;
}

}  // namespace stage_wall::web::wall
