/*
 * Turns the stored schedule into a serialized reply by writing protobuf wire bytes straight into
 * one growing buffer, with no message objects in between. GetDays hands a ReplyWriter to the
 * storage, which feeds it days and performances, and the finished buffer becomes a
 * reference-counted slice kept for later calls that read the same bytes. For each day the writer
 * expects BeginDay, then its performances, then EndDay, which fills in the header left open at the
 * start. The size helpers and the write helpers must agree byte for byte, because space is
 * reserved from the former and filled by the latter without bounds checks.
 */
#include "internal/api/services.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/slice.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace stage_wall::api {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;
using gulls::stage_wall::Day;
using gulls::stage_wall::GetDaysRsp;
using gulls::stage_wall::Number;
using gulls::stage_wall::Performance;

// Every field of the reply is length-delimited (a string or a message) with a number below 16, so
// its key is one byte.
constexpr uint8_t Key(int field) {
  // Field 1 gives 1 << 3 | 2 = 0x0A and field 15 gives 0x7A; field 16 would give 0x82, whose high
  // bit marks a longer varint.
  return static_cast<uint8_t>(field << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}
static_assert(GetDaysRsp::kDaysFieldNumber < 16 && Day::kDateFieldNumber < 16 &&
              Day::kPerformancesFieldNumber < 16 && Performance::kTimeCollectionFieldNumber < 16 &&
              Performance::kTimeStartFieldNumber < 16 && Performance::kPlaceFieldNumber < 16 &&
              Performance::kNameFieldNumber < 16 && Performance::kNumbersFieldNumber < 16 &&
              Performance::kCostumesFieldNumber < 16 && Number::kNameFieldNumber < 16);

// A length-delimited field of `length` bytes, key and length included.
size_t Field(size_t length) { return 1 + CodedOutputStream::VarintSize64(length) + length; }
// A proto3 string field: not written at all when empty.
size_t Text(std::string_view s) { return s.empty() ? 0 : Field(s.size()); }

uint8_t* WriteHeader(int field, size_t length, uint8_t* out) {
  *out++ = Key(field);
  return CodedOutputStream::WriteVarint64ToArray(length, out);
}

uint8_t* WriteText(int field, std::string_view s, uint8_t* out) {
  // Must skip exactly what Text counts as zero, or the write would overrun the space reserved for
  // it.
  if (s.empty()) return out;
  out = WriteHeader(field, s.size(), out);
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

}  // namespace

// May move the block, so pointers from earlier Extend or data calls are invalid afterwards.
// Doubling keeps repeated appends cheap.
void ReplyWriter::Bytes::Grow(size_t n) {
  capacity_ = std::max({size_ + n, capacity_ * 2, size_t{4096}});
  data_ = static_cast<uint8_t*>(std::realloc(data_, capacity_));
  if (data_ == nullptr) std::abort();  // out of memory, as operator new would end
}

grpc::Slice ReplyWriter::Bytes::Release() {
  // A reply may be kept for long: it holds no more than its bytes.
  if (size_ != 0 && capacity_ - size_ > size_ / 8) {
    // With 8000 bytes written, a capacity of 9000 is left alone and 9001 is shrunk. If realloc
    // fails, the old block is still valid and is used as it is.
    if (void* shrunk = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(shrunk);
  }
  // The slice now owns the block and frees it with its last reference; an empty slice takes no
  // block, so that one is freed here.
  grpc_slice slice = size_ == 0 ? grpc_empty_slice() : grpc_slice_new(data_, size_, std::free);
  if (size_ == 0) std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return grpc::Slice(slice, grpc::Slice::STEAL_REF);
}

void ReplyWriter::Restart() { reply_.Clear(); }

// The reply is a little shorter than the file, whose keys and quotes it drops.
void ReplyWriter::ExpectFile(size_t bytes) { reply_.Reserve(bytes); }

void ReplyWriter::BeginDay() {
  // Kept as an offset because the buffer may move while the day grows.
  day_start_ = reply_.size();
  reply_.Extend(header_room_);
}

void ReplyWriter::AddPerformance(const store::PerformanceView& p) {
  size_t size =
      Text(p.TimeCollection) + Text(p.TimeStart) + Text(p.Place) + Text(p.Name) + Text(p.Costumes);
  // A nameless number still costs two bytes, key and zero length, so the list keeps its element;
  // "2" costs Field(3) = 5.
  for (std::string_view n : p.Numbers) size += Field(Text(n));
  uint8_t* out = reply_.Extend(Field(size));
  out = WriteHeader(Day::kPerformancesFieldNumber, size, out);
  out = WriteText(Performance::kTimeCollectionFieldNumber, p.TimeCollection, out);
  out = WriteText(Performance::kTimeStartFieldNumber, p.TimeStart, out);
  out = WriteText(Performance::kPlaceFieldNumber, p.Place, out);
  out = WriteText(Performance::kNameFieldNumber, p.Name, out);
  for (std::string_view n : p.Numbers) {
    out = WriteHeader(Performance::kNumbersFieldNumber, Text(n), out);
    out = WriteText(Number::kNameFieldNumber, n, out);
  }
  WriteText(Performance::kCostumesFieldNumber, p.Costumes, out);
}

// Measures the real header, shifts the performances if the guessed room was wrong, then writes the
// header in front of them. A 29-byte date alone makes size 31 and header 33; with 200 bytes of
// performances, size 231 needs a two-byte length, so the header is 34.
void ReplyWriter::EndDay(const models::DateTime& date, bool /*has_performances*/) {
  date_.clear();
  models::AppendText(date, date_);
  const size_t performances = reply_.size() - day_start_ - header_room_;
  const size_t size = Text(date_) + performances;
  const size_t header = Field(size) - performances;
  if (header != header_room_) {
    // Extend comes before the pointer is taken, since it may reallocate.
    if (header > header_room_) reply_.Extend(header - header_room_);
    uint8_t* day = reply_.data() + day_start_;
    // The two ranges can overlap, hence memmove; when the header is shorter, Truncate then drops
    // the leftover tail.
    std::memmove(day + header, day + header_room_, performances);
    reply_.Truncate(day_start_ + header + performances);
    header_room_ = header;
  }
  uint8_t* out = WriteHeader(GetDaysRsp::kDaysFieldNumber, size, reply_.data() + day_start_);
  WriteText(Day::kDateFieldNumber, date_, out);
}

grpc::ByteBuffer ReplyWriter::Release() {
  grpc::Slice slice = reply_.Release();
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Slice ReplyWriter::ReleaseSlice() { return reply_.Release(); }

grpc::Status Services::GetDays(grpc::ServerContextBase* /*context*/,
                               const gulls::stage_wall::GetDaysReq& /*request*/,
                               grpc::ByteBuffer* response) const {
  ReplyWriter writer;
  render_cache::BytesKey key;
  std::shared_ptr<const grpc::Slice> reply;
  absl::Status read = scheduleStorage_->ReadSchedule(writer, [&](std::string_view bytes) {
    key = render_cache::KeyOf(bytes);
    reply = reply_.Find(key);
    // False on a hit: the kept reply will be sent, so these bytes need no decoding.
    return reply == nullptr;
  });
  if (!read.ok()) {
    // A failed read also drops the kept reply, so the next successful one decodes afresh.
    reply_.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(read.message()));
  }
  // Still null only when the bytes were decoded into the writer; on a hit the writer's content is
  // ignored.
  if (reply == nullptr) {
    reply = std::make_shared<const grpc::Slice>(writer.ReleaseSlice());
    reply_.Keep(key, reply);
  }
  // The buffer takes a reference to the slice: calls in flight share its bytes.
  *response = grpc::ByteBuffer(reply.get(), 1);
  return grpc::Status::OK;
}

std::size_t Services::ScheduleSize() const {
  absl::StatusOr<files::FileStat> stat = scheduleStorage_->StatFile();
  // Any stat error reads as 0, the same as an empty file.
  return stat.ok() ? static_cast<std::size_t>(stat->bytes) : 0;
}

std::unique_ptr<Services> NewServices(std::shared_ptr<store::ScheduleStorage> scheduleStorage) {
  return std::make_unique<Services>(std::move(scheduleStorage));
}

}  // namespace stage_wall::api
