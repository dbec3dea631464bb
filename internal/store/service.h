// The schedule store: the whole schedule as one line of JSON in one file. Every save rewrites the
// file (atomically: readers see the old or the new schedule, never a mix) and every read decodes
// it afresh; nothing is cached here. One instance is shared by the import and the API.
//
//   auto storage = NewScheduleStorage("data/schedule.json");
//   absl::Status saved = storage->SaveSchedule(days);
//   absl::StatusOr<std::vector<models::Day>> days = storage->GetSchedule();
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/files/file.h"
#include "internal/models/day.h"
#include "internal/store/codec.h"

namespace stage_wall::store {

class ScheduleStorage {
 public:
  explicit ScheduleStorage(std::string filepath) : filepath_(std::move(filepath)) {}

  // Encodes `days` and replaces the file with them. On failure the file keeps what it held.
  absl::Status SaveSchedule(const std::vector<models::Day>& days) const;

  // Reads and decodes the file; "story file <path> not found" when it cannot be read.
  absl::StatusOr<std::vector<models::Day>> GetSchedule() const;

  // GetSchedule into `sink`, for readers that need no records (the API's reply writer). On
  // failure what the sink holds is to be thrown away.
  absl::Status ReadSchedule(IScheduleSink& sink) const;
  // The same, handing the file's bytes to `read` once they are read (and the read logged), before
  // they are decoded: when it returns false they are not decoded, and the sink is given nothing.
  absl::Status ReadSchedule(IScheduleSink& sink,
                            absl::FunctionRef<bool(std::string_view bytes)> read) const;

  // The file's bytes as they are now, and what the system says of the file read, quietly (no log
  // line): for readers that keep what they make of the bytes. `read_if` may decline the file once
  // it is open, before a byte is read. The system's error (the operation, the path and the
  // reason) when the file cannot be read, which GetSchedule reports as NotFoundError().
  absl::Status ReadFile(std::string& bytes, files::FileStat* stat = nullptr,
                        files::ReadIf read_if = files::ReadAlways) const;

  // What the system says of the file now, without reading it.
  absl::StatusOr<files::FileStat> StatFile() const;

  // "story file <path> not found": how a read that fails is reported, whatever the reason.
  absl::Status NotFoundError() const;

  const std::string& filepath() const { return filepath_; }

 private:
  const std::string filepath_;
};

// Holds the path only; touches neither the file nor its directory.
std::shared_ptr<ScheduleStorage> NewScheduleStorage(std::string filepath);

// Frees the parsers and read buffers that reads keep for the reads after them (as many as there
// are cores after a burst) and returns the bytes they held; the next reads allocate theirs afresh.
std::size_t ReleaseKeptReaders();

}  // namespace stage_wall::store
