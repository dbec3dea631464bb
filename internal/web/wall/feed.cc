#include "internal/web/wall/feed.h"

#include <xxhash.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "internal/store/service.h"

namespace stage_wall::web::wall {
std::string EntityTag(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return absl::StrFormat("\"%016x%016x\"", h.high64, h.low64);
}

ScheduleFeed::ScheduleFeed(std::shared_ptr<const store::ScheduleStorage> storage,
                           CalendarOptions calendar)
    : storage_(std::move(storage)), calendar_(std::move(calendar)) {}

absl::StatusOr<std::shared_ptr<const Snapshot>> ScheduleFeed::Current() {
  std::string bytes;
  store::FileStat stat;
  if (!storage_->ReadFile(bytes, &stat).ok()) return storage_->NotFoundError();
  const absl::Time modified = stat.modified;
  std::string etag = EntityTag(bytes);
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->etag == etag) return last_;
  }
  absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes);
  if (!days.ok()) return days.status();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->etag = std::move(etag);
  snapshot->modified = modified;
  snapshot->days = days->size();
  if (absl::Status s = AppendScheduleJSON(*days, snapshot->json); !s.ok()) return s;
  CalendarOptions calendar = calendar_;
  calendar.stamp = modified;
  snapshot->ics = RenderCalendar(*days, calendar);
  const std::string_view id(snapshot->etag.data() + 1, snapshot->etag.size() - 2);
  snapshot->event.reserve(snapshot->json.size() + 64);
  snapshot->event.append("event: schedule\nid: ").append(id).append("\ndata: ");
  snapshot->event.append(snapshot->json).append("\n\n");
  std::lock_guard lock(mu_);
  last_ = snapshot;
  return std::shared_ptr<const Snapshot>(std::move(snapshot));
}

}  // namespace stage_wall::web::wall
