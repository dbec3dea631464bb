// The wall: what the web listener serves to people and web pages.
//
//   GET /               the page: today's and the next days' performances, live
//   GET /schedule.json  the schedule for web pages (CORS, strong ETag, conditional requests)
//   GET /schedule.ics   the schedule as an iCalendar feed
//   GET /events         Server-Sent Events: "schedule" when the file's content changes,
//                       "status" when the import's state changes, "check" when what the
//                       keeper's page shows changes, "changes" when the change journal grows,
//                       a comment when idle
//   GET /check          the keeper's page: the last import's result, its failing cell and the
//                       sheet's warnings (check.h)
//   GET /changes.json   what changed in the schedule, newest first (CORS, strong ETag)
//   GET /changes.atom   the same as an Atom feed
//   GET /qr.svg         the QR code of the page's address (with the request's numbers)
//   GET /manifest.webmanifest, /icon.svg, /icon.png, /favicon.ico: a page a phone can keep
//
// `?number=<name>` (repeatable) on /schedule.ics keeps the performances with those numbers. The
// page, the schedule, the calendar and the event stream are sent gzip-compressed to a client
// that accepts it, from bodies compressed once per schedule version. Without a change journal
// (WallOptions::changes) there are no /changes.* routes, no "changes" events, no marks of what
// changed on the page and no revisions in the calendar.
//
//   Wall wall(storage, [&] { return ...; }, {});
//   AddWallRoutes(router, wall);
//   wall.Start();  // watches the schedule file
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "internal/clock/clock.h"
#include "internal/http/server.h"
#include "internal/status/status.h"
#include "internal/web/wall/changes_feed.h"
#include "internal/web/wall/check.h"
#include "internal/web/wall/events.h"
#include "internal/web/wall/feed.h"
#include "internal/web/web.h"

namespace stage_wall::web::wall {

// What the wall tells people about the import: whether the schedule is being updated and since
// when it is not. The failure's own text stays with the operator (it may name the sheet, the
// spreadsheet service or the schedule file).
struct ImportState {
  std::optional<absl::Time> last_success;
  std::optional<absl::Time> last_attempt;
  std::int64_t consecutive_failures = 0;
};
using ImportStateSource = std::function<ImportState()>;
// The import's status as the keeper's page tells it (check.h); none: the page knows of no import.
using CheckSource = std::function<status::ImportStatus::Snapshot()>;

struct WallOptions {
  std::size_t max_subscribers = 1024;
  // An idle event stream gets a comment this often, so that proxies keep it open.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(25);
  // How often the import's state and the file's size and time are looked at (file changes
  // are seen at once where the system reports them).
  std::chrono::milliseconds poll = std::chrono::milliseconds(1000);
  // The zone that start times are read in.
  absl::TimeZone zone = absl::UTCTimeZone();
  // Its wall time stamps "now" in status events; tests pin it. Never null.
  clock::Clock* clock = &clock::RealClock();
  // The page's title and the calendar's name.
  std::string title = "Расписание";
  // How long a timed calendar event lasts after its start time.
  absl::Duration event_length = absl::Minutes(120);
  // The page's address as people reach it (behind a proxy); empty: http://<Host>/.
  std::string public_url;
  // The import's period, which the page counts its notice of a stale schedule in.
  absl::Duration import_period = absl::Seconds(15);
  // The change journal's current picture; empty: the wall tells nothing of changes.
  ChangesSource changes;
  // The import as the keeper's page tells it; unset: the page knows of no import.
  CheckSource check;
};

class Wall {
 public:
  Wall(std::shared_ptr<const store::ScheduleStorage> storage, ImportStateSource import_state,
       WallOptions options = {});
  ~Wall();  // stops watching
  Wall(const Wall&) = delete;
  Wall& operator=(const Wall&) = delete;

  // Starts watching the schedule file and the import's state for the event stream.
  void Start();

  // Handlers of GET (and HEAD) requests, and of the CORS preflight of the schedule's resources.
  boost::asio::awaitable<void> ServePage(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeScheduleJSON(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeCalendar(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeEvents(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServePreflight(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeQRCode(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeManifest(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeCheck(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeChangesJSON(http::HttpExchange& exchange);
  boost::asio::awaitable<void> ServeChangesAtom(http::HttpExchange& exchange);

  const EventHub& hub() const { return hub_; }
  bool tells_changes() const { return static_cast<bool>(options_.changes); }

 private:
  enum class Format { kJSON, kCalendar };
  boost::asio::awaitable<void> ServeSchedule(http::HttpExchange& exchange, Format format);
  // The status object of the page and of "status" events.
  std::string StatusJSON(const Snapshot* snapshot, bool with_now) const;
  // What the keeper's page shows now.
  CheckView Check() const;
  void Watch(std::stop_token stop);
  // {"version":N,"sets":[...]} of the sets that the wall marks now.
  std::string RecentChangesJSON();

  // The page around its data, in plain text and as pieces deflated on their own.
  struct Page {
    std::string head, tail;
    GzipPiece head_z, tail_z;
  };

  ScheduleFeed feed_;
  ChangesFeed changes_;
  const ImportStateSource import_state_;
  const WallOptions options_;
  const Page page_;
  const std::string manifest_;
  EventHub hub_;
  std::shared_ptr<const Snapshot> baseline_;  // the file when watching started
  std::jthread watcher_;
};

// Adds the wall's routes to the web listener's table.
void AddWallRoutes(Router& router, Wall& wall);

}  // namespace stage_wall::web::wall
