// The schedule as the wall serves it. Every call reads the schedule file's bytes afresh and
// hashes them; what is rendered from the bytes (JSON, iCalendar) is kept while they stay the
// same, so a request for an unchanged schedule costs one read and one hash. Bytes that cannot be
// read or do not render drop what was kept.
//
//   ScheduleFeed feed(storage, {.zone = models::LocalZone()});
//   absl::StatusOr<std::shared_ptr<const Snapshot>> now = feed.Current();
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/render_cache/render_cache.h"
#include "internal/store/service.h"
#include "internal/web/wall/render.h"

namespace stage_wall::web::wall {

struct Snapshot {
  std::string etag;     // strong entity tag: a hash of the file's bytes, quoted
  absl::Time modified;  // the file's modification time when these bytes were first seen
  std::string json;     // {"days":[...]}
  std::string ics;      // the calendar
  std::string event;    // the Server-Sent Event "schedule" with `json`
  size_t days = 0;
};

class ScheduleFeed {
 public:
  // `calendar.stamp` is replaced by each snapshot's modification time.
  ScheduleFeed(std::shared_ptr<const store::ScheduleStorage> storage,
               CalendarOptions calendar);

  // The file's current content: "story file <path> not found" when it cannot be read, the
  // decoder's error when it does not decode.
  absl::StatusOr<std::shared_ptr<const Snapshot>> Current();

  const store::ScheduleStorage& storage() const { return *storage_; }
  const std::string& filepath() const { return storage_->filepath(); }

 private:
  const std::shared_ptr<const store::ScheduleStorage> storage_;
  const CalendarOptions calendar_;
  render_cache::RenderCache<Snapshot> last_;
};

// The quoted entity tag of `bytes`: "\"" + 32 hexadecimal digits + "\"".
std::string EntityTag(std::string_view bytes);

}  // namespace stage_wall::web::wall
