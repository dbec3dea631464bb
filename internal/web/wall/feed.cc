#include "internal/web/wall/feed.h"

#include <xxhash.h>

#include <ctime>
#include <utility>

#include "absl/strings/str_format.h"
#include "internal/store/file.h"
#include "internal/store/service.h"

namespace stage_wall::web::wall {
namespace {

// A file changed within this long of a look may change again without its times showing it (they
// move in the kernel's clock ticks): its bytes are read again until it is older.
constexpr absl::Duration kSettled = absl::Seconds(2);

// Calendars of chosen numbers kept per snapshot: past this many, or this many bytes, they are all
// dropped and made again as they are asked for.
constexpr size_t kMaxChoices = 256;
constexpr size_t kMaxChoiceBytes = 8 << 20;

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::string EntityTag(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return absl::StrFormat("\"%016x%016x\"", h.high64, h.low64);
}

Representation Represent(std::string body, std::string etag) {
  Representation r;
  r.gzip = Gzip(body);
  r.body = std::move(body);
  r.gzip_etag = etag.substr(0, etag.size() - 1) + "-gzip\"";
  r.etag = std::move(etag);
  return r;
}

std::shared_ptr<const Representation> Snapshot::Calendar(const NumberFilter& filter) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = chosen_.find(filter.key()); it != chosen_.end()) return it->second;
  }
  const XXH64_hash_t h = XXH3_64bits(filter.key().data(), filter.key().size());
  auto made = std::make_shared<const Representation>(
      Represent(RenderCalendar(filter.Apply(schedule), calendar_),
                absl::StrFormat("%s.%016x\"", etag.substr(0, etag.size() - 1), h)));
  const size_t bytes = made->body.size() + made->gzip.size();
  std::lock_guard lock(mu_);
  if (chosen_.size() >= kMaxChoices || chosen_bytes_ + bytes > kMaxChoiceBytes) {
    chosen_.clear();
    chosen_bytes_ = 0;
  }
  auto [it, added] = chosen_.emplace(filter.key(), std::move(made));
  if (added) chosen_bytes_ += bytes;
  return it->second;
}

bool ScheduleFeed::Look::operator==(const Look& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
}

ScheduleFeed::ScheduleFeed(std::string filepath, CalendarOptions calendar)
    : filepath_(std::move(filepath)), calendar_(std::move(calendar)) {}

absl::StatusOr<std::shared_ptr<const Snapshot>> ScheduleFeed::Current() {
  // Saves replace the file by a rename, so a new file shows as a new identity; an edit in place
  // shows in the size or the times once it is older than a clock tick.
  Look look;
  if (struct stat st{}; ::stat(filepath_.c_str(), &st) == 0) {
    look = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    const absl::Time changed =
        std::max(absl::TimeFromTimespec(st.st_mtim), absl::TimeFromTimespec(st.st_ctim));
    std::lock_guard lock(mu_);
    if (last_ && look == last_look_ && absl::Now() - changed > kSettled) return last_;
  }
  std::string bytes;
  timespec mtime{};
  if (!store::ReadWholeFile(filepath_, bytes, 0, &mtime)) {
    return absl::NotFoundError(absl::StrFormat("story file %s not found", filepath_));
  }
  const absl::Time modified = absl::TimeFromTimespec(mtime);
  std::string etag = EntityTag(bytes);
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->etag == etag) {
      last_look_ = look;
      return last_;
    }
  }
  absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes);
  if (!days.ok()) return days.status();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->modified = modified;
  snapshot->days = days->size();
  snapshot->calendar_ = calendar_;
  snapshot->calendar_.stamp = modified;
  std::string json;
  if (absl::Status s = AppendScheduleJSON(*days, json); !s.ok()) return s;
  const std::string_view id(etag.data() + 1, etag.size() - 2);
  std::string event;
  event.reserve(json.size() + 64);
  event.append("event: schedule\nid: ").append(id).append("\ndata: ").append(json).append("\n\n");
  snapshot->event.deflated = Deflate(event, false).deflated;
  snapshot->event.text = std::move(event);
  snapshot->page_data =
      Deflate(absl::StrFormat("{\"schedule\":%s,\"etag\":\"%s\"", json, id), false);
  snapshot->ics = Represent(RenderCalendar(*days, snapshot->calendar_), etag);
  snapshot->json = Represent(std::move(json), etag);
  snapshot->schedule = *std::move(days);
  snapshot->etag = std::move(etag);
  std::lock_guard lock(mu_);
  last_ = snapshot;
  last_look_ = look;
  return std::shared_ptr<const Snapshot>(std::move(snapshot));
}

}  // namespace stage_wall::web::wall
