/*
 * Saves and loads the schedule by joining the codec with whole-file reads and replacements.
 * GetSchedule and the short ReadSchedule end in the overload with a callback, which borrows a
 * pooled reader, reads, logs, asks the callback and then decodes. ReadFile and StatFile go around
 * all that and pass on the status they get.
 */
#include "internal/store/service.h"

#include <simdjson.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "internal/files/file.h"
#include "internal/logging/log.h"
#include "internal/store/reader_pool.h"

namespace stage_wall::store {

absl::Status ScheduleStorage::SaveSchedule(const std::vector<models::Day>& days) const {
  // Saves come from one task, one at a time: the buffer is kept for that task's next save.
  thread_local std::string bytes;
  // Runs on each way out, failures included. Swapping with an empty string is what frees the
  // memory; clear() would keep it.
  struct Release {
    ~Release() {
      if (bytes.capacity() > kKeptBufferCapacity) std::string().swap(bytes);
    }
  } release;
  bytes.clear();
  // Encoding comes first, so days that cannot be encoded leave the file untouched.
  if (absl::Status s = EncodeSchedule(days, bytes); !s.ok()) return s;
  if (absl::Status s = files::ReplaceFile(filepath_, bytes); !s.ok()) return s;
  logging::Printf("save story to: %s", filepath_);
  return absl::OkStatus();
}

absl::Status ScheduleStorage::ReadSchedule(IScheduleSink& sink) const {
  return ReadSchedule(sink, [](std::string_view) { return true; });
}

absl::Status ScheduleStorage::ReadSchedule(
    IScheduleSink& sink, absl::FunctionRef<bool(std::string_view bytes)> read) const {
  Lease lease;
  // simdjson may read up to SIMDJSON_PADDING bytes past the text, so the buffer is asked for that
  // much spare room.
  if (!files::ReadWholeFile(filepath_, lease.reader().bytes, simdjson::SIMDJSON_PADDING).ok()) {
    return NotFoundError();
  }
  logging::Printf("load story from: %s", filepath_);
  // OK can mean declined as well as decoded; a caller that must tell them apart has to note what
  // its callback returned.
  if (!read(lease.reader().bytes)) return absl::OkStatus();
  return DecodeSchedule(lease.reader(), sink);
}

absl::StatusOr<std::vector<models::Day>> ScheduleStorage::GetSchedule() const {
  DayBuilder builder;
  if (absl::Status s = ReadSchedule(builder); !s.ok()) return s;
  return std::move(builder.days());
}

absl::Status ScheduleStorage::ReadFile(std::string& bytes, files::FileStat* stat,
                                       files::ReadIf read_if) const {
  return files::ReadWholeFile(filepath_, bytes, 0, stat, read_if);
}

absl::StatusOr<files::FileStat> ScheduleStorage::StatFile() const {
  return files::StatFile(filepath_);
}

absl::Status ScheduleStorage::NotFoundError() const {
  return absl::NotFoundError(absl::StrFormat("story file %s not found", filepath_));
}

std::shared_ptr<ScheduleStorage> NewScheduleStorage(std::string filepath) {
  return std::make_shared<ScheduleStorage>(std::move(filepath));
}

}  // namespace stage_wall::store
