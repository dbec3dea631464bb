#include "internal/web/wall/feed.h"

#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/render_cache/render_cache.h"

namespace stage_wall::web::wall {
namespace {

// A file changed within this long of a look may change again without its times showing it (they
// move in the kernel's clock ticks): its bytes are read again until it is older.
constexpr absl::Duration kSettled = absl::Seconds(2);

// Calendars of chosen numbers kept per snapshot: past this many, or this many bytes, they are all
// dropped and made again as they are asked for.
constexpr size_t kMaxChoices = 256;
constexpr size_t kMaxChoiceBytes = 8 << 20;

}  // namespace

std::string EntityTag(std::string_view bytes) {
  const render_cache::BytesKey key = render_cache::KeyOf(bytes);
  return absl::StrFormat("\"%016x%016x\"", key.high, key.low);
}

Representation Represent(std::string body, std::string etag) {
  Representation r;
  r.gzip = Gzip(body);
  r.body = std::move(body);
  r.gzip_etag = etag.substr(0, etag.size() - 1) + "-gzip\"";
  r.etag = std::move(etag);
  return r;
}

std::shared_ptr<const Representation> Snapshot::Calendar(
    const NumberFilter& filter, std::shared_ptr<const changes::JournalView> history) const {
  {
    std::lock_guard lock(mu_);
    if (history_ != history) {
      chosen_.clear();
      chosen_bytes_ = 0;
      history_ = history;
    }
    if (auto it = chosen_.find(filter.key()); it != chosen_.end()) return it->second;
  }
  const XXH64_hash_t h = XXH3_64bits(filter.key().data(), filter.key().size());
  std::string tag = absl::StrFormat("%s.%016x", etag.substr(0, etag.size() - 1), h);
  CalendarOptions options = calendar_;
  if (history) {
    absl::StrAppend(&tag, ".", history->version);
    options.history = history;
  }
  auto made = std::make_shared<const Representation>(Represent(
      RenderCalendar(filter.empty() ? schedule : filter.Apply(schedule), options), tag + "\""));
  const size_t bytes = made->body.size() + made->gzip.size();
  std::lock_guard lock(mu_);
  if (history_ != history) return made;
  if (chosen_.size() >= kMaxChoices || chosen_bytes_ + bytes > kMaxChoiceBytes) {
    chosen_.clear();
    chosen_bytes_ = 0;
  }
  auto [it, added] = chosen_.emplace(filter.key(), std::move(made));
  if (added) chosen_bytes_ += bytes;
  return it->second;
}

ScheduleFeed::ScheduleFeed(std::shared_ptr<const store::ScheduleStorage> storage,
                           CalendarOptions calendar)
    : storage_(std::move(storage)), calendar_(std::move(calendar)) {}

void ScheduleFeed::Drop() {
  std::lock_guard lock(mu_);
  last_.reset();
  last_identity_ = {};
}

absl::StatusOr<std::shared_ptr<const Snapshot>> ScheduleFeed::Current() {
  // Saves replace the file by a rename, so a new file shows as a new identity; an edit in place
  // shows in the size or the times once it is older than a clock tick.
  files::FileStat::Identity identity;
  if (absl::StatusOr<files::FileStat> st = storage_->StatFile(); st.ok()) {
    identity = st->identity;
    const absl::Time changed = absl::FromUnixNanos(std::max(identity.mtime_ns, identity.ctime_ns));
    std::lock_guard lock(mu_);
    if (last_ && identity == last_identity_ && absl::Now() - changed > kSettled) return last_;
  }
  std::string bytes;
  files::FileStat read;
  if (!storage_->ReadFile(bytes, &read).ok()) {
    Drop();
    return storage_->NotFoundError();
  }
  const absl::Time modified = read.modified;
  std::string etag = EntityTag(bytes);
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->etag == etag) {
      last_identity_ = identity;
      return last_;
    }
  }
  absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes);
  if (!days.ok()) {
    Drop();
    return days.status();
  }
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->modified = modified;
  snapshot->days = days->size();
  snapshot->calendar_ = calendar_;
  snapshot->calendar_.stamp = modified;
  std::string json;
  if (absl::Status s = AppendScheduleJSON(*days, json); !s.ok()) {
    Drop();
    return s;
  }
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
  last_identity_ = identity;
  return std::shared_ptr<const Snapshot>(std::move(snapshot));
}

}  // namespace stage_wall::web::wall
