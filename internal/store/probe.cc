#include "internal/store/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "absl/strings/str_format.h"

namespace stage_wall::store {
namespace {

absl::Status SystemError(std::string_view op, const std::string& path, int err) {
  return absl::ErrnoToStatus(err, absl::StrFormat("%s %s", op, path));
}

}  // namespace

ScheduleProbe::ScheduleProbe(std::shared_ptr<const store::ScheduleStorage> storage)
    : storage_(std::move(storage)) {}

ScheduleProbe::Facts ScheduleProbe::Check() {
  const std::string& path = storage_->filepath();
  Facts facts;
  facts.path = path;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    facts.error = SystemError("open", path, errno);
    return facts;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    facts.error = SystemError("stat", path, errno);
    ::close(fd);
    return facts;
  }
  facts.found = true;
  facts.bytes = static_cast<uint64_t>(st.st_size);
  facts.modified = absl::TimeFromTimespec(st.st_mtim);
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const Identity now{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  {
    std::lock_guard lock(mu_);
    if (now == last_) {
      ::close(fd);
      return facts_;
    }
  }

  if (!S_ISREG(st.st_mode)) {
    facts.error = absl::FailedPreconditionError(absl::StrFormat("%s is not a regular file", path));
  } else {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        facts.error = SystemError("read", path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (facts.error.ok()) {
      absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes);
      if (!days.ok()) {
        facts.error = days.status();
      } else {
        facts.days = days->size();
        for (const models::Day& day : *days) {
          if (day.Performances) facts.performances += day.Performances->size();
        }
      }
    }
  }
  ::close(fd);

  std::lock_guard lock(mu_);
  last_ = now;
  facts_ = facts;
  return facts;
}

std::unique_ptr<ScheduleProbe> NewScheduleProbe(
    std::shared_ptr<const store::ScheduleStorage> storage) {
  return std::make_unique<ScheduleProbe>(std::move(storage));
}

}  // namespace stage_wall::store
