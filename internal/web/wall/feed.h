// The schedule as the wall serves it. A call looks at the schedule file's identity, size and
// times, and reads and hashes its bytes only when those differ from the last look or are too
// recent to tell a change apart; what is rendered from the bytes (JSON, iCalendar, the event,
// their gzip forms, calendars of chosen numbers) is kept while they stay the same. A file that
// cannot be read or does not decode drops what was kept. The file is reached through the store.
//
//   ScheduleFeed feed(storage, {.zone = models::LocalZone()});
//   absl::StatusOr<std::shared_ptr<const Snapshot>> now = feed.Current();
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/changes/changes.h"
#include "internal/files/file.h"
#include "internal/models/day.h"
#include "internal/store/service.h"
#include "internal/web/wall/events.h"
#include "internal/web/wall/gzip.h"
#include "internal/web/wall/numbers.h"
#include "internal/web/wall/render.h"

namespace stage_wall::web::wall {

// One resource in both encodings, each with its own strong entity tag.
struct Representation {
  std::string body;
  std::string etag;  // quoted
  std::string gzip;
  std::string gzip_etag;  // quoted, the identity tag with "-gzip" inside the quotes
};

class Snapshot {
 public:
  std::string etag;     // strong entity tag: a hash of the file's bytes, quoted
  absl::Time modified;  // the file's modification time when these bytes were first seen
  Representation json;  // {"days":[...]}
  Representation ics;   // the calendar
  EventText event;      // the Server-Sent Event "schedule" with the JSON
  // The start of the page's data, {"schedule":...,"etag":..., deflated on its own.
  GzipPiece page_data;
  std::vector<models::Day> schedule;
  size_t days = 0;

  // The calendar of the performances with these numbers (all for an empty `filter`), with the
  // events' revisions from `history` when given; kept per choice within a bound, and for the
  // last `history` only. Its tags are this snapshot's tag with the choice's hash and the
  // history's version.
  std::shared_ptr<const Representation> Calendar(
      const NumberFilter& filter,
      std::shared_ptr<const changes::JournalView> history = nullptr) const;

 private:
  friend class ScheduleFeed;
  CalendarOptions calendar_;
  mutable std::mutex mu_;
  // Guarded by mu_: the calendars by their choice's key(), and their bytes.
  mutable std::map<std::string, std::shared_ptr<const Representation>> chosen_;
  mutable size_t chosen_bytes_ = 0;
  mutable std::shared_ptr<const changes::JournalView> history_;  // guarded by mu_: chosen_'s
};

class ScheduleFeed {
 public:
  // `calendar.stamp` is replaced by each snapshot's modification time.
  ScheduleFeed(std::shared_ptr<const store::ScheduleStorage> storage, CalendarOptions calendar);

  // The file's current content: "story file <path> not found" when it cannot be read, the
  // decoder's error when it does not decode.
  absl::StatusOr<std::shared_ptr<const Snapshot>> Current();

  const store::ScheduleStorage& storage() const { return *storage_; }
  const std::string& filepath() const { return storage_->filepath(); }

 private:
  void Drop();  // forgets what was kept

  const std::shared_ptr<const store::ScheduleStorage> storage_;
  const CalendarOptions calendar_;
  std::mutex mu_;
  std::shared_ptr<const Snapshot> last_;     // guarded by mu_
  files::FileStat::Identity last_identity_;  // guarded by mu_: the file as `last_` was read
};

// The quoted entity tag of `bytes`: "\"" + 32 hexadecimal digits + "\"".
std::string EntityTag(std::string_view bytes);

// `body` and its gzip form, tagged `etag` (quoted) and that tag with "-gzip".
Representation Represent(std::string body, std::string etag);

}  // namespace stage_wall::web::wall
