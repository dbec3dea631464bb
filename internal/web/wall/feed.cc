#include "internal/web/wall/feed.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "internal/render_cache/render_cache.h"
#include "internal/store/service.h"

namespace stage_wall::web::wall {
namespace {

std::string TagOf(const render_cache::BytesKey& key) {
  return absl::StrFormat("\"%016x%016x\"", key.high, key.low);
}

}  // namespace

std::string EntityTag(std::string_view bytes) { return TagOf(render_cache::KeyOf(bytes)); }

ScheduleFeed::ScheduleFeed(std::shared_ptr<const store::ScheduleStorage> storage,
                           CalendarOptions calendar)
    : storage_(std::move(storage)), calendar_(std::move(calendar)) {}

absl::StatusOr<std::shared_ptr<const Snapshot>> ScheduleFeed::Current() {
  std::string bytes;
  store::FileStat stat;
  if (!storage_->ReadFile(bytes, &stat).ok()) {
    last_.Clear();
    return storage_->NotFoundError();
  }
  const render_cache::BytesKey key = render_cache::KeyOf(bytes);
  if (std::shared_ptr<const Snapshot> kept = last_.Find(key)) return kept;
  const absl::Time modified = stat.modified;
  absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes);
  if (!days.ok()) {
    last_.Clear();
    return days.status();
  }
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->etag = TagOf(key);
  snapshot->modified = modified;
  snapshot->days = days->size();
  if (absl::Status s = AppendScheduleJSON(*days, snapshot->json); !s.ok()) {
    last_.Clear();
    return s;
  }
  CalendarOptions calendar = calendar_;
  calendar.stamp = modified;
  snapshot->ics = RenderCalendar(*days, calendar);
  const std::string_view id(snapshot->etag.data() + 1, snapshot->etag.size() - 2);
  snapshot->event.reserve(snapshot->json.size() + 64);
  snapshot->event.append("event: schedule\nid: ").append(id).append("\ndata: ");
  snapshot->event.append(snapshot->json).append("\n\n");
  std::shared_ptr<const Snapshot> made = std::move(snapshot);
  last_.Keep(key, made);
  return made;
}

}  // namespace stage_wall::web::wall
