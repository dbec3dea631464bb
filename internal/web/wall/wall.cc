/*
 * Answers web requests for the schedule as a page, JSON, a calendar, an Atom feed and a live event
 * stream, while one background thread looks for changes to announce. The schedule handlers take a
 * shared snapshot from feed_ and the journal's picture from changes_, pick the plain or gzip form
 * by the request's Accept-Encoding, and keep the snapshot alive until the write is done. The
 * watcher thread started by Start compares the file, the journal, the import's state and the check
 * view with what it saw last, and publishes differences to hub_. Each open ServeEvents coroutine
 * sends a first picture of its own and then drains its subscription to that hub.
 */
#include "internal/web/wall/wall.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/files/file.h"
#include "internal/models/date_time.h"
#include "internal/text/case.h"
#include "internal/text/html.h"
#include "internal/text/json.h"
#include "internal/text/quote.h"
#include "internal/web/wall/conditional.h"
#include "internal/web/wall/gzip.h"
#include "internal/web/wall/numbers.h"
#include "internal/web/wall/page.h"
#include "internal/web/wall/qr.h"

namespace stage_wall::web::wall {
namespace {

namespace net = boost::asio;
using http::HeaderList;
using http::HttpExchange;
using http::HttpRequest;
using http::HttpResponse;

// Every field named `name`, joined by commas (the list form fields of one name combine to).
std::optional<std::string> Header(const HttpRequest& request, std::string_view name) {
  // Stays unset when no field matches, so callers can tell an absent header from an empty one. Two
  // fields "a" and "b" give "a, b", in the order received.
  std::optional<std::string> out;
  for (const auto& [n, v] : request.headers) {
    if (!text::EqualsIgnoreCase(n, name)) continue;
    if (out) {
      out->append(", ").append(v);
    } else {
      out = std::string(v);
    }
  }
  return out;
}

// What another origin may do with the schedule.
void AddCORS(HeaderList& headers) {
  // Browsers hide ETag from another origin's scripts unless it is exposed by name, and without it
  // such a script could not make its own conditional requests.
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  headers.emplace_back("Access-Control-Expose-Headers", "ETag");
}

// The conditional headers are not on the browser's list of freely allowed ones, so a script that
// sets them causes an OPTIONS request first. The browser may remember this answer for 86400
// seconds, one day; no-store concerns ordinary HTTP caches only.
HttpResponse Preflight() {
  HttpResponse r;
  r.status = 204;
  r.headers = {{"Allow", "GET, HEAD, OPTIONS"},
               {"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, HEAD"},
               {"Access-Control-Allow-Headers", "If-None-Match, If-Modified-Since"},
               {"Access-Control-Max-Age", "86400"},
               {"Cache-Control", "no-store"}};
  return r;
}

// RFC 3339 in the service's zone, to the second; "null" for nothing.
std::string TimeJSON(std::optional<absl::Time> t) {
  if (!t) return "null";
  // The round trip through whole seconds drops the fraction: 12:00:05.9 becomes 12:00:05. A time
  // that cannot be formatted becomes null, so the surrounding JSON stays valid.
  absl::StatusOr<std::string> text = models::FormatRFC3339(
      models::DateTime::Local(absl::FromUnixSeconds(absl::ToUnixSeconds(*t))));
  return text.ok() ? absl::StrCat("\"", *text, "\"") : "null";
}

// One Server-Sent Event; `data` holds no line break.
std::string Event(std::string_view name, std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 64);
  out.append("event: ").append(name).append("\n");
  // An id line with an empty value would reset the client's last event id. Leaving the line out
  // keeps the id it has, which ServeEvents later compares with the schedule's tag.
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  out.append("data: ").append(data).append("\n\n");
  return out;
}

// Takes off the first and last byte without looking at them, so it expects a strong tag: "abc"
// with its quotes gives abc. Text shorter than two bytes comes back whole. The result points into
// the argument and must not outlive it.
std::string_view Unquoted(std::string_view etag) {
  return etag.size() >= 2 ? etag.substr(1, etag.size() - 2) : etag;
}

// The page's template around its data: everything before /*DATA*/ and everything after it, the
// title and the built-in parts filled in, and the link to the feed of changes when there is one.
std::pair<std::string, std::string> PageParts(std::string_view title, bool changes) {
  std::string html(kWallHtml);
  auto fill = [&](std::string_view marker, std::string_view with) {
    // The search goes on after the inserted text, so a replacement that contains its own marker
    // cannot make the loop run forever.
    for (size_t at = html.find(marker); at != std::string::npos;
         at = html.find(marker, at + with.size())) {
      html.replace(at, marker.size(), with);
    }
  };
  fill("/*TITLE*/", text::HtmlEscaped(title));
  fill("/*FEEDS*/", changes ? "\n<link rel=\"alternate\" type=\"application/atom+xml\" "
                              "href=\"changes.atom\" title=\"" +
                                  text::HtmlEscaped(title) + " \xE2\x80\x94 изменения\">"
                            : "");
  fill("/*STYLE*/", kWallCss);
  fill("/*PAGING*/", kPagingJs);
  fill("/*SCRIPT*/", kWallJs);
  constexpr std::string_view kData = "/*DATA*/";
  // The template must contain this marker, as the position is used for both cuts. It is looked up
  // only after the other parts are filled in, since they shift it.
  const size_t at = html.find(kData);
  return {html.substr(0, at), html.substr(at + kData.size())};
}

// The title is escaped as JSON, not as HTML as in PageParts. The addresses are relative to the
// manifest's own, so the wall also works below a path prefix.
std::string Manifest(std::string_view title) {
  std::string out = "{\"name\":";
  text::AppendJsonString(out, title, text::JsonPolicy::kFile);
  out.append(",\"short_name\":");
  text::AppendJsonString(out, title, text::JsonPolicy::kFile);
  out.append(
      ",\"lang\":\"ru\",\"start_url\":\"./\",\"scope\":\"./\",\"display\":\"standalone\","
      "\"background_color\":\"#101114\",\"theme_color\":\"#101114\",\"icons\":["
      "{\"src\":\"icon.svg\",\"type\":\"image/svg+xml\",\"sizes\":\"any\"},"
      "{\"src\":\"icon.png\",\"type\":\"image/png\",\"sizes\":\"512x512\"}]}\n");
  return out;
}

// Files built into the binary, sent as they are.
net::awaitable<void> ServeAsset(HttpExchange& exchange, std::string_view content_type,
                                std::string_view bytes) {
  // The views must stay valid until the coroutine has run this far; the routes pass constants
  // built into the program. A client may keep an asset for a day, so a changed icon can take that
  // long to appear.
  HttpResponse r;
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Cache-Control", "max-age=86400"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(bytes);
  (void)co_await exchange.Write(std::move(r));
}

std::optional<std::string> AcceptEncoding(const HttpRequest& request) {
  return Header(request, "Accept-Encoding");
}

// `rep` with its tags, or 304 when the request's conditions say the client has it; gzip to a
// client that accepts it. `owner` keeps the bytes alive while they are sent.
net::awaitable<void> WriteTagged(HttpExchange& exchange, const Representation& rep,
                                 std::shared_ptr<const void> owner,
                                 std::optional<absl::Time> modified,
                                 std::string_view content_type) {
  const HttpRequest& request = exchange.request();
  const bool gzip = AcceptsGzip(AcceptEncoding(request));
  // The two forms differ in their bytes, so each needs its own strong tag. With one tag for both,
  // a client could be told that its plain copy matches the compressed one.
  const std::string& etag = gzip ? rep.gzip_etag : rep.etag;
  HttpResponse r;
  r.headers = {{"ETag", etag}};
  if (modified) r.headers.emplace_back("Last-Modified", FormatHTTPDate(*modified));
  r.headers.emplace_back("Cache-Control", "no-cache");
  // Tells shared caches to keep the forms apart; otherwise a gzip body could reach a client that
  // did not ask for it.
  r.headers.emplace_back("Vary", "Accept-Encoding");
  AddCORS(r.headers);
  std::optional<std::string> inm = Header(request, "If-None-Match");
  // Without a modification time the date condition is not even read, so the infinite past passed
  // below never meets a client's date.
  std::optional<std::string> ims = modified ? Header(request, "If-Modified-Since") : std::nullopt;
  if (NotModified(inm, ims, etag, modified.value_or(absl::InfinitePast()))) {
    // The 304 goes out with the tag, caching and CORS headers set so far. The content headers are
    // added after this branch because they describe a body.
    r.status = 304;
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  r.headers.emplace_back("Content-Type", std::string(content_type));
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  // This shared pointer points at the string inside `rep` but counts as a reference to `owner`. So
  // `rep` must be part of what `owner` holds, or the bytes could vanish during the write.
  r.shared_body =
      std::shared_ptr<const std::string>(std::move(owner), gzip ? &rep.gzip : &rep.body);
  (void)co_await exchange.Write(std::move(r));
}

// A fixed piece of every stream, in both forms.
const EventText* Fixed(std::string text) { return new EventText(*NewEventText(std::move(text))); }

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// feed_ and changes_ read the `options` parameter before it is moved into options_, and page_,
// manifest_ and hub_ read options_ after that. Moving options_, or the members that depend on it,
// in the class would break this.
Wall::Wall(std::shared_ptr<const store::ScheduleStorage> storage, ImportStateSource import_state,
           WallOptions options)
    : feed_(std::move(storage),
            CalendarOptions{
                .zone = options.zone, .name = options.title, .event_length = options.event_length}),
      changes_(options.changes, options.title),
      import_state_(std::move(import_state)),
      options_(std::move(options)),
      page_([&] {
        auto [head, tail] = PageParts(options_.title, tells_changes());
        Page page{.head = std::move(head), .tail = std::move(tail)};
        // The pieces are deflated once here and reused for each compressed page. Only the tail
        // gets true, and it is the piece that ServePage joins last.
        page.head_z = Deflate(page.head, false);
        page.tail_z = Deflate(page.tail, true);
        return page;
      }()),
      manifest_(Manifest(options_.title)),
      hub_(options_.max_subscribers) {}

// watcher_ is declared last and so destroyed first: its destructor requests a stop and joins the
// thread while feed_, changes_ and hub_, which the thread uses, still exist.
Wall::~Wall() = default;

void Wall::Start() {
  // A second call does nothing, so there is one watcher and baseline_ is not rewritten while that
  // thread may read it.
  if (watcher_.joinable()) return;
  // The watcher compares with what the file holds now, so a change made before its thread first
  // looks is still announced.
  if (absl::StatusOr<std::shared_ptr<const Snapshot>> s = feed_.Current(); s.ok()) baseline_ = *s;
  // baseline_ is set before the thread exists, which is why Watch can read it without a lock. If
  // the schedule could not be read it stays null, and the first readable schedule is then
  // published as new.
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

// With `with_now` false the text depends only on the import's state and the schedule's time, so
// Watch can compare two of them. A null snapshot gives "modified":null, and without an import
// source the default state reads as not failing, with no times.
std::string Wall::StatusJSON(const Snapshot* snapshot, bool with_now) const {
  ImportState state = import_state_ ? import_state_() : ImportState{};
  std::string out = "{";
  if (with_now) absl::StrAppend(&out, "\"now\":", TimeJSON(options_.clock->WallNow()), ",");
  absl::StrAppend(&out, "\"period_seconds\":", absl::ToInt64Seconds(options_.import_period),
                  ",\"imported\":", TimeJSON(state.last_success),
                  ",\"attempted\":", TimeJSON(state.last_attempt), ",\"modified\":",
                  TimeJSON(snapshot ? std::optional(snapshot->modified) : std::nullopt),
                  ",\"failing\":", state.consecutive_failures > 0 ? "true" : "false",
                  ",\"failures\":", state.consecutive_failures, ",\"error\":");
  // The error text is non-empty exactly when "failing" is true; both test the same count.
  out += state.consecutive_failures > 0 ? "\"the schedule is not being updated\"" : "\"\"";
  out.push_back('}');
  return out;
}

// Without a source the view is made from a default snapshot. The keeper's page, the first piece of
// an event stream and the watcher all go through here, so they show the same thing.
CheckView Wall::Check() const {
  return NewCheckView(options_.check ? options_.check() : status::ImportStatus::Snapshot{},
                      {.zone = options_.zone, .import_period = options_.import_period});
}

net::awaitable<void> Wall::ServePage(HttpExchange& exchange) {
  absl::StatusOr<std::shared_ptr<const Snapshot>> snapshot = feed_.Current();
  // A schedule that cannot be read does not fail the page: it is sent with a null schedule and
  // tag. The pointer borrows from `snapshot`, which stays in the coroutine's frame across the
  // write.
  const Snapshot* s = snapshot.ok() ? snapshot->get() : nullptr;
  HttpResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Vary", "Accept-Encoding"},
               // Everything the page needs is in it or beside it on its own origin.
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self'; manifest-src 'self'; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"}};
  // The data: the schedule and its tag, which change with the file, then the status with this
  // moment's clock.
  const std::string status =
      absl::StrCat(tells_changes() ? ",\"changes\":" + RecentChangesJSON() : "",
                   ",\"status\":", StatusJSON(s, true), "}");
  // `status` is the end of an object that the data before it opens. Together they read
  // {"schedule":...,"etag":"...","changes":...,"status":{...}}, with "changes" left out when there
  // is no journal. Both branches below must build this same text.
  if (AcceptsGzip(AcceptEncoding(exchange.request()))) {
    static const GzipPiece* const kNoData =
        new GzipPiece(Deflate("{\"schedule\":null,\"etag\":null", false));
    // Only this small part is compressed per request, since it holds the current time; the head,
    // the tail and the snapshot's data are already deflated.
    const GzipPiece middle = Deflate(status, false);
    r.headers.emplace_back("Content-Encoding", "gzip");
    // The order must match the appends of the plain branch below. kNoData takes the place of the
    // snapshot's data, so it too leaves the object open for `status`.
    r.body = JoinGzip({&page_.head_z, s ? &s->page_data : kNoData, &middle, &page_.tail_z});
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  // The extra 512 bytes are room for the keys, the tag and the status. This is only a hint, and a
  // longer status just makes the string grow.
  r.body.reserve(page_.head.size() + page_.tail.size() + (s ? s->json.body.size() : 0) + 512);
  r.body.append(page_.head);
  r.body.append("{\"schedule\":").append(s ? std::string_view(s->json.body) : "null");
  r.body.append(",\"etag\":");
  if (s) {
    r.body.append("\"").append(Unquoted(s->etag)).append("\"");
  } else {
    r.body.append("null");
  }
  r.body.append(status);
  r.body.append(page_.tail);
  (void)co_await exchange.Write(std::move(r));
}

net::awaitable<void> Wall::ServeScheduleJSON(HttpExchange& exchange) {
  return ServeSchedule(exchange, Format::kJSON);
}

net::awaitable<void> Wall::ServeCalendar(HttpExchange& exchange) {
  return ServeSchedule(exchange, Format::kCalendar);
}

net::awaitable<void> Wall::ServePreflight(HttpExchange& exchange) {
  (void)co_await exchange.Write(Preflight());
}

net::awaitable<void> Wall::ServeSchedule(HttpExchange& exchange, Format format) {
  const HttpRequest& request = exchange.request();
  HttpResponse r;
  absl::StatusOr<std::shared_ptr<const Snapshot>> snapshot = feed_.Current();
  if (!snapshot.ok()) {
    // The store's own text names the file's path: the operator's listener tells it.
    r.status = 500;
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    // The error needs the CORS headers as well, or a script from another origin could not read its
    // status or message.
    AddCORS(r.headers);
    r.body = absl::StrCat("{\"code\":", static_cast<int>(snapshot.status().code()),
                          ",\"message\":\"the schedule cannot be read\",\"details\":[]}");
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  const Snapshot& s = **snapshot;
  // Starts with the snapshot's ready-made form, owned by the snapshot itself. Only the calendar
  // branch may replace it, and it must then change `rep` and `owner` together.
  const Representation* rep = format == Format::kJSON ? &s.json : &s.ics;
  std::shared_ptr<const void> owner = *snapshot;
  if (format == Format::kCalendar) {
    NumberFilter filter = NumberFilter::FromTarget(request.target);
    // With a journal the events carry their revisions: the calendar follows its version too.
    std::shared_ptr<const changes::JournalView> history =
        tells_changes() ? changes_.Current()->view : nullptr;
    // A plain calendar request without a journal keeps the ready-made body; numbers in the query
    // or a journal call for a calendar built for them.
    if (!filter.empty() || history) {
      std::shared_ptr<const Representation> chosen = s.Calendar(filter, std::move(history));
      // The address is taken before `chosen` is moved from, and it stays valid because moving a
      // shared pointer does not move the object.
      rep = chosen.get();
      owner = std::move(chosen);
    }
  }
  // The body is the snapshot's own text, shared rather than copied.
  co_await WriteTagged(
      exchange, *rep, std::move(owner), s.modified,
      format == Format::kJSON ? "application/json" : "text/calendar; charset=utf-8");
}

// Called only when there is a journal, from the request handlers and from the watcher's thread.
// The cut-off follows the clock, so the same journal can give a different text later without
// having grown.
std::string Wall::RecentChangesJSON() {
  std::string out;
  AppendChangesJSON(*changes_.Current()->view, options_.clock->WallNow() - kChangeMarkTime, out);
  return out;
}

net::awaitable<void> Wall::ServeChangesJSON(HttpExchange& exchange) {
  std::shared_ptr<const ChangesFeed::Rendered> now = changes_.Current();
  const Representation& rep = now->json;
  // Copied out first because the order in which a call's arguments are evaluated is not fixed:
  // reading now->modified beside std::move(now) could find `now` already empty. `rep` stays valid,
  // as the new owner holds the same object.
  const std::optional<absl::Time> modified = now->modified;
  co_await WriteTagged(exchange, rep, std::move(now), modified, "application/json");
}

net::awaitable<void> Wall::ServeChangesAtom(HttpExchange& exchange) {
  // The fixed "/" gives the feed the plain page's address without the request's query. The feed's
  // text depends on this address, so it is made for the page at hand and not taken ready from
  // `now`.
  std::optional<std::string> page = PageAddress(options_.public_url, exchange.request().host, "/");
  if (!page) {
    HttpResponse r;
    r.status = 400;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = "no page address for the feed's links\n";
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  std::shared_ptr<const ChangesFeed::Rendered> now = changes_.Current();
  std::shared_ptr<const Representation> atom = changes_.Atom(*now, *page);
  const Representation& rep = *atom;
  // Here the moved pointer is `atom`, and `now` still holds its object, so its time can be read in
  // the same call.
  co_await WriteTagged(exchange, rep, std::move(atom), now->modified, "application/atom+xml");
}

net::awaitable<void> Wall::ServeEvents(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  // Compressed, the stream is one gzip member that never ends: every piece is deflated on its
  // own and ends on a byte boundary, so each event can be decoded as soon as it arrives.
  const bool gzip = AcceptsGzip(AcceptEncoding(request));
  // Returns a view into the event, which must therefore stay alive until the write that uses it
  // has finished.
  auto piece = [gzip](const EventText& e) -> std::string_view {
    return gzip ? e.deflated : e.text;
  };
  HttpResponse head;
  // X-Accel-Buffering asks nginx not to collect the response, which would hold events back.
  head.headers = {{"Content-Type", "text/event-stream"},
                  {"Cache-Control", "no-store"},
                  {"X-Accel-Buffering", "no"},
                  {"Access-Control-Allow-Origin", "*"},
                  {"Vary", "Accept-Encoding"}};
  if (gzip) head.headers.emplace_back("Content-Encoding", "gzip");
  // Answered before subscribing, so a HEAD request takes none of the hub's places.
  if (request.method == "HEAD") {
    // The headers of a stream, which then ends at once.
    (void)co_await exchange.Write(std::move(head));
    co_return;
  }
  // Subscribing comes before the snapshot is read. A change between the two is then waiting in the
  // subscription; in the other order it could be missed. The price is that a client may get the
  // same schedule twice.
  std::shared_ptr<Subscriber> sub = hub_.Subscribe(co_await net::this_coro::executor);
  if (!sub) {
    HttpResponse r;
    r.status = 503;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Retry-After", "30"},
                 {"Cache-Control", "no-store"}};
    r.body = "too many event streams\n";
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  // The first piece: how soon to reconnect, the schedule unless the client has it already, the
  // status with this moment's clock and what the keeper's page shows.
  absl::StatusOr<std::shared_ptr<const Snapshot>> snapshot = feed_.Current();
  const Snapshot* s = snapshot.ok() ? snapshot->get() : nullptr;
  static const EventText* const kRetry = Fixed("retry: 3000\n\n");
  // The gzip header is sent once, at the head of the stream; all later writes carry bare deflated
  // pieces that continue the same member.
  head.body = gzip ? std::string(GzipHeader()) + kRetry->deflated : kRetry->text;
  std::optional<std::string> last_id = Header(request, "Last-Event-ID");
  // The callback holds its own reference to the subscriber, so closing it is valid however the
  // coroutine's own pointer fares. StopWatching at the end is its counterpart.
  exchange.WatchDisconnect([sub] { sub->Close(); });
  absl::Status sent = co_await exchange.WriteHead(std::move(head));
  // A client that reconnects with the current schedule's tag as its last id skips the large event.
  // With no id, or with another one, it gets the whole schedule.
  if (sent.ok() && s && (!last_id || *last_id != Unquoted(s->etag))) {
    sent = co_await exchange.WriteMore(piece(s->event));
  }
  if (sent.ok()) {
    std::string now =
        Event("status", "", StatusJSON(s, true)) + Event("check", "", CheckEventData(Check()));
    // What the wall marks now, for a page that may have missed a change while away.
    if (tells_changes()) now += Event("changes", "", RecentChangesJSON());
    // Kept in a named variable because WriteMore is given the text by view or reference at most
    // until it completes, and the coroutine may be suspended meanwhile.
    const std::string deflated = gzip ? Deflate(now, false).deflated : std::string();
    sent = co_await exchange.WriteMore(gzip ? deflated : now);
  }
  static const EventText* const kKeepAlive = Fixed(": keep-alive\n\n");
  while (sent.ok()) {
    // Three outcomes: no value ends the stream, an empty list means the wait ran out and a
    // keep-alive comment is due, and otherwise the messages are written in order.
    std::optional<std::vector<Message>> messages = co_await sub->Next(options_.keep_alive);
    if (!messages) break;
    if (messages->empty()) {
      sent = co_await exchange.WriteMore(piece(*kKeepAlive));
      continue;
    }
    for (const Message& m : *messages) {
      sent = co_await exchange.WriteMore(piece(*m));
      // Leaves only the inner loop; the outer one then stops on the same failed status.
      if (!sent.ok()) break;
    }
  }
  exchange.StopWatching();
}

net::awaitable<void> Wall::ServeQRCode(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  std::optional<std::string> svg;
  // The request's whole target goes into the address, unlike in the Atom feed, so the numbers
  // chosen in the query reach the phone that scans the code. A missing address and one that gives
  // no code both end in the 400 below.
  if (std::optional<std::string> address =
          PageAddress(options_.public_url, request.host, request.target)) {
    svg = QRCodeSVG(*address);
  }
  if (!svg) {
    HttpResponse r;
    r.status = 400;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = "no page address to encode\n";
    (void)co_await exchange.Write(std::move(r));
    co_return;
  }
  HttpResponse r;
  r.headers = {{"Content-Type", "image/svg+xml"},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = *std::move(svg);
  (void)co_await exchange.Write(std::move(r));
}

net::awaitable<void> Wall::ServeManifest(HttpExchange& exchange) {
  HttpResponse r;
  r.headers = {{"Content-Type", "application/manifest+json"}, {"Cache-Control", "no-cache"}};
  r.body = manifest_;
  (void)co_await exchange.Write(std::move(r));
}

net::awaitable<void> Wall::ServeCheck(HttpExchange& exchange) {
  HttpResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"}};
  r.body = RenderCheckPage(Check(), options_.title);
  (void)co_await exchange.Write(std::move(r));
}

// The handlers keep a reference to the wall, so it must outlive the router and any request still
// running.
void AddWallRoutes(Router& router, Wall& wall) {
  router.Handle("GET", "/", [&wall](HttpExchange& x) { return wall.ServePage(x); });
  router.Handle("GET", "/schedule.json",
                [&wall](HttpExchange& x) { return wall.ServeScheduleJSON(x); });
  router.Handle("OPTIONS", "/schedule.json",
                [&wall](HttpExchange& x) { return wall.ServePreflight(x); });
  router.Handle("GET", "/schedule.ics", [&wall](HttpExchange& x) { return wall.ServeCalendar(x); });
  router.Handle("OPTIONS", "/schedule.ics",
                [&wall](HttpExchange& x) { return wall.ServePreflight(x); });
  router.Handle("GET", "/events", [&wall](HttpExchange& x) { return wall.ServeEvents(x); });
  router.Handle("GET", "/check", [&wall](HttpExchange& x) { return wall.ServeCheck(x); });
  // Decided once, when the routes are added. options_ is const, so the answer cannot change later
  // and leave the routes out of step with the events.
  if (wall.tells_changes()) {
    router.Handle("GET", "/changes.json",
                  [&wall](HttpExchange& x) { return wall.ServeChangesJSON(x); });
    router.Handle("GET", "/changes.atom",
                  [&wall](HttpExchange& x) { return wall.ServeChangesAtom(x); });
    for (const char* path : {"/changes.json", "/changes.atom"}) {
      router.Handle("OPTIONS", path, [&wall](HttpExchange& x) { return wall.ServePreflight(x); });
    }
  }
  router.Handle("GET", "/qr.svg", [&wall](HttpExchange& x) { return wall.ServeQRCode(x); });
  router.Handle("GET", "/manifest.webmanifest",
                [&wall](HttpExchange& x) { return wall.ServeManifest(x); });
  router.Handle("GET", "/icon.svg",
                [](HttpExchange& x) { return ServeAsset(x, "image/svg+xml", kWallIconSvg); });
  router.Handle("GET", "/icon.png",
                [](HttpExchange& x) { return ServeAsset(x, "image/png", kWallIconPng); });
  router.Handle("GET", "/favicon.ico",
                [](HttpExchange& x) { return ServeAsset(x, "image/x-icon", kWallFavicon); });
}

// Looks at the file whenever the system reports a change of its name in its directory (or, where
// it cannot, when its size, time or identity differ at a poll) and at the import's state at each
// poll; publishes what changed.
void Wall::Watch(std::stop_token stop) {
  const auto [dir, base] = files::SplitPath(feed_.filepath());

  // Lets a stop request interrupt the poll at once instead of after its time-out. Being
  // non-blocking, it cannot hold up the thread that requests the stop.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // -1 stands for no watch at present, and the loop tries to add one in each round while it holds.
  int watch = -1;
  {
    // Ends (and waits for a call in progress) before the descriptor it writes is closed.
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
        // Nothing to do: the poll's time-out ends the wait all the same.
      }
    });

    using Signature = files::FileStat::Identity;
    // A file that cannot be examined gives the default signature. A file that stays missing thus
    // looks unchanged, while its disappearance or return counts as a change.
    auto signature = [&] {
      absl::StatusOr<files::FileStat> stat = feed_.storage().StatFile();
      return stat.ok() ? stat->identity : Signature{};
    };

    // Taken before the schedule is first read in the loop, so a write between the two shows up as
    // a new signature and causes another look.
    Signature seen = signature();
    std::shared_ptr<const Snapshot> current = baseline_;
    // Empty matches no status object, so the first round that gets past the poll always publishes
    // the status.
    std::string status;
    std::string check;
    bool look = true;
    // The journal's version when watching started: a page served since has its sets.
    std::uint64_t version = tells_changes() ? changes_.Current()->view->version : 0;
    while (!stop.stop_requested()) {
      if (notify >= 0 && watch < 0) {
        watch = ::inotify_add_watch(notify, dir.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                        IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
        // A directory made after a change was missed: look now.
        if (watch >= 0) look = true;
      }
      // poll ignores an entry with a negative descriptor, so a failed eventfd costs only the quick
      // wake-up. Without inotify the second entry is left out and the time-out alone paces the
      // loop.
      pollfd fds[2] = {{wake, POLLIN, 0}, {notify, POLLIN, 0}};
      const int ready = ::poll(fds, notify >= 0 ? 2 : 1, static_cast<int>(options_.poll.count()));
      if (stop.stop_requested()) break;
      if (ready > 0 && notify >= 0 && (fds[1].revents & POLLIN)) {
        // Events are read in place through a cast pointer, so the buffer needs their alignment.
        alignas(inotify_event) char buf[16 << 10];
        for (;;) {
          // Reads until nothing is left: the non-blocking descriptor then returns an error instead
          // of waiting, which ends the loop.
          ssize_t n = ::read(notify, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // The path may no longer lead to the watched directory, so the watch is added again by
            // name in the next round.
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watch = -1, look = true;
            if (e->len > 0 && base == e->name) look = true;
            // Each record is a fixed header followed by `len` bytes of padded name: with a 16-byte
            // header and a `len` of 32, the next one starts 48 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
      }
      // Checked in every round, even with inotify at work, so a change it did not report by name
      // is still found.
      if (Signature now = signature(); !(now == seen)) {
        seen = now;
        look = true;
      }
      // A set is recorded after its schedule was saved: that schedule goes out first.
      std::shared_ptr<const changes::JournalView> journal =
          tells_changes() ? changes_.Current()->view : nullptr;
      const bool grown = journal && journal->version != version;
      // The journal was read before the schedule is, so the schedule published below is at least
      // as new as the one the set was recorded for.
      if (grown) look = true;
      if (look) {
        look = false;
        absl::StatusOr<std::shared_ptr<const Snapshot>> s = feed_.Current();
        // Content decides, not the file's time: a rewrite with the same tag sends nothing. A
        // failed read leaves the last good schedule in `current`.
        if (s.ok() && (!current || (*s)->etag != current->etag)) {
          current = *s;
          // The message points at the event inside the snapshot and shares its ownership, so
          // subscribers can send it after `current` has moved on, without a copy.
          hub_.Publish(EventKind::kSchedule, Message(current, &current->event));
        }
      }
      if (grown) {
        // Takes the version seen above, though the text below reads the journal anew. If it grew
        // in between, the next round sees a difference and sends again, so a set may come twice
        // but is not lost.
        version = journal->version;
        hub_.Publish(EventKind::kChanges, NewEventText(Event("changes", "", RecentChangesJSON())));
      }
      // The import's state, without the clock: an event only when something else changed.
      if (std::string now = StatusJSON(current.get(), false); now != status) {
        status = std::move(now);
        hub_.Publish(EventKind::kStatus,
                     NewEventText(Event("status", "", StatusJSON(current.get(), true))));
      }
      // This text is both compared and sent, unlike the status, whose sent form adds the current
      // time.
      if (std::string now = CheckEventData(Check()); now != check) {
        check = std::move(now);
        hub_.Publish(EventKind::kCheck, NewEventText(Event("check", "", check)));
      }
    }
  }
  if (notify >= 0) ::close(notify);
  if (wake >= 0) ::close(wake);
}

}  // namespace stage_wall::web::wall
