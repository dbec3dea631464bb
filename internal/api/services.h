// The query service behind the API: reads the stored schedule on every call and converts it into
// the API's reply, each date rendered as text. The reply of the last bytes read is kept: a call
// that reads the same bytes again sends it without decoding them (the file changes at most once
// per import, while calls come thousands a second).
//
//   auto services = NewServices(storage);
//   grpc::ByteBuffer reply;  // a serialized GetDaysRsp
//   grpc::Status status = services->GetDays(context, request, &reply);
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/models/day.h"
#include "internal/render_cache/render_cache.h"
#include "internal/store/service.h"
#include "proto/main.pb.h"

namespace stage_wall::api {

class Services {
 public:
  explicit Services(std::shared_ptr<store::ScheduleStorage> scheduleStorage)
      : scheduleStorage_(std::move(scheduleStorage)) {}

  // The stored schedule as a serialized GetDaysRsp; INTERNAL with the store's message when it
  // cannot be read. `context` and `request` are not used.
  grpc::Status GetDays(grpc::ServerContextBase* context,
                       const gulls::stage_wall::GetDaysReq& request,
                       grpc::ByteBuffer* response) const;

  // The size in bytes of the schedule file that GetDays would read now; 0 when there is none.
  std::size_t ScheduleSize() const;

 private:
  const std::shared_ptr<store::ScheduleStorage> scheduleStorage_;
  // The serialized reply of the bytes last decoded; shared by the calls that send it.
  mutable render_cache::RenderCache<grpc::Slice> reply_;
};

std::unique_ptr<Services> NewServices(
    std::shared_ptr<store::ScheduleStorage> scheduleStorage);

// The sink GetDays decodes the file into: writes the GetDaysRsp for what it is given, in
// field-number order as the generated serializer does. A day's header (its length, then its date)
// precedes its performances but is known only at its end, so each day's performances are written
// behind room for a header as long as the previous day's; a header of another length moves them.
class ReplyWriter final : public store::IScheduleSink {
 public:
  void Restart() override;
  void ExpectFile(size_t bytes) override;
  void BeginDay() override;
  void AddPerformance(const store::PerformanceView& performance) override;
  void EndDay(const models::DateTime& date, bool has_performances) override;

  // The reply's bytes; the writer is empty afterwards.
  grpc::ByteBuffer Release();
  grpc::Slice ReleaseSlice();

 private:
  // A growing byte buffer that hands its bytes to a slice without a copy.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }

    // Room for `n` more bytes at the end, counted as written.
    uint8_t* Extend(size_t n) {
      Reserve(n);
      uint8_t* at = data_ + size_;
      size_ += n;
      return at;
    }
    // Room for `n` more bytes than written so far.
    void Reserve(size_t n) {
      if (size_ + n > capacity_) Grow(n);
    }
    void Clear() { size_ = 0; }
    // Drops all but the first `n` bytes written.
    void Truncate(size_t n) { size_ = n; }
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    grpc::Slice Release();

   private:
    void Grow(size_t n);

    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
  };

  Bytes reply_;
  size_t day_start_ = 0;    // where the day being written begins in `reply_`
  size_t header_room_ = 0;  // left there for its header
  std::string date_;
};

}  // namespace stage_wall::api
