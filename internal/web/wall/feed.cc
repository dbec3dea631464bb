#include "internal/web/wall/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_format.h"
#include "internal/services/schedule_storage/service.h"

namespace stage_wall::web::wall {
namespace {

// Reads the whole file and its modification time; false on any failure.
bool ReadFile(const std::string& path, std::string& bytes, absl::Time& modified) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  modified = absl::TimeFromTimespec(st.st_mtim);
  bytes.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(size);
  return true;
}

}  // namespace

std::string EntityTag(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return absl::StrFormat("\"%016x%016x\"", h.high64, h.low64);
}

ScheduleFeed::ScheduleFeed(std::string filepath, CalendarOptions calendar)
    : filepath_(std::move(filepath)), calendar_(std::move(calendar)) {}

absl::StatusOr<std::shared_ptr<const Snapshot>> ScheduleFeed::Current() {
  std::string bytes;
  absl::Time modified;
  if (!ReadFile(filepath_, bytes, modified)) {
    return absl::NotFoundError(absl::StrFormat("story file %s not found", filepath_));
  }
  std::string etag = EntityTag(bytes);
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->etag == etag) return last_;
  }
  absl::StatusOr<std::vector<models::Day>> days = schedule_storage::DecodeSchedule(bytes);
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
