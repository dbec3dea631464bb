/*
 * Answers a schedule query by writing the protobuf wire format by hand, and reports the size of
 * the file behind it. GetDays takes the stored records and passes them to SerializeDays, which
 * returns them in one buffer of exactly the computed size. The size helpers and the write helpers
 * must agree byte for byte, because the buffer is allocated from the former and the latter do no
 * bounds checks. ToProto fills the generated message from the same records instead.
 */
#include "internal/services/services.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/slice.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace stage_wall::services {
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
  // Field 1 gives 1 << 3 | 2, which is 0x0A.
  return static_cast<uint8_t>(field << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}
// From 16 on, field << 3 reaches 128 and the key becomes a two-byte varint, while Field counts one
// byte for it and WriteHeader writes one.
static_assert(GetDaysRsp::kDaysFieldNumber < 16 && Day::kDateFieldNumber < 16 &&
              Day::kPerformancesFieldNumber < 16 && Performance::kTimeCollectionFieldNumber < 16 &&
              Performance::kTimeStartFieldNumber < 16 && Performance::kPlaceFieldNumber < 16 &&
              Performance::kNameFieldNumber < 16 && Performance::kNumbersFieldNumber < 16 &&
              Performance::kCostumesFieldNumber < 16 && Number::kNameFieldNumber < 16);

// A length-delimited field of `length` bytes, key and length included.
size_t Field(size_t length) { return 1 + CodedOutputStream::VarintSize64(length) + length; }
// A proto3 string field: not written at all when empty.
size_t Text(std::string_view s) { return s.empty() ? 0 : Field(s.size()); }

// A number without a name has size 0 but still takes two bytes in its performance, a key and a
// zero length, so the entry is not lost.
size_t NumberSize(const models::Number& n) { return Text(n.Name); }

size_t PerformanceSize(const models::DayPerformance& p) {
  size_t size =
      Text(p.TimeCollection) + Text(p.TimeStart) + Text(p.Place) + Text(p.Name) + Text(p.Costumes);
  for (const models::Number& n : p.Numbers) size += Field(NumberSize(n));
  return size;
}

uint8_t* WriteHeader(int field, size_t length, uint8_t* out) {
  *out++ = Key(field);
  return CodedOutputStream::WriteVarint64ToArray(length, out);
}

// Must leave out the same strings as Text, which counts no bytes for an empty one; otherwise the
// sizes already written ahead of this field would be wrong.
uint8_t* WriteText(int field, std::string_view s, uint8_t* out) {
  if (s.empty()) return out;
  out = WriteHeader(field, s.size(), out);
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

}  // namespace

// Two passes: the first renders the dates and sizes every day and performance (a message's length
// precedes it), the second writes the fields in field-number order, as the generated serializer
// does.
grpc::ByteBuffer SerializeDays(const std::vector<models::Day>& days) {
  std::string dates;          // every day's date text, one after the other
  std::vector<size_t> sizes;  // per day: its date's length, its size, then its performances' sizes
  dates.reserve(days.size() * 32);
  sizes.reserve(days.size() * 6);
  size_t total = 0;
  for (const models::Day& day : days) {
    const size_t date_start = dates.size();
    dates += models::FormatText(day.Date);
    const size_t date_length = dates.size() - date_start;
    // An index, not a pointer, since the push_backs below may move the vector. The 0 holds the
    // place of the day's size, which is known only after its performances.
    const size_t day_at = sizes.size();
    sizes.push_back(date_length);
    sizes.push_back(0);
    // A day with a 10-byte date and no performances has size 1 + 1 + 10 = 12, stored as the pair
    // 10, 12, and adds 1 + 1 + 12 = 14 to the total.
    size_t size = Text(std::string_view(dates).substr(date_start));
    if (day.Performances) {
      for (const models::DayPerformance& p : *day.Performances) {
        const size_t performance = PerformanceSize(p);
        sizes.push_back(performance);
        size += Field(performance);
      }
    }
    sizes[day_at + 1] = size;
    total += Field(size);
  }

  // A short slice keeps its bytes inside the grpc_slice struct, so `out` may point into this local
  // variable; it has to be filled before it is copied into `owned`.
  grpc_slice slice = grpc_slice_malloc(total);
  uint8_t* out = GRPC_SLICE_START_PTR(slice);
  // Both cursors are taken only now, when `dates` and `sizes` no longer grow. The second pass must
  // consume the entries in exactly the order in which the first one pushed them.
  const char* date = dates.data();
  const size_t* size = sizes.data();
  for (const models::Day& day : days) {
    const size_t date_length = *size++;
    out = WriteHeader(GetDaysRsp::kDaysFieldNumber, *size++, out);
    out = WriteText(Day::kDateFieldNumber, std::string_view(date, date_length), out);
    date += date_length;
    // A day without a list pushed no performance sizes, so `size` already points at the next day's
    // pair.
    if (!day.Performances) continue;
    for (const models::DayPerformance& p : *day.Performances) {
      out = WriteHeader(Day::kPerformancesFieldNumber, *size++, out);
      out = WriteText(Performance::kTimeCollectionFieldNumber, p.TimeCollection, out);
      out = WriteText(Performance::kTimeStartFieldNumber, p.TimeStart, out);
      out = WriteText(Performance::kPlaceFieldNumber, p.Place, out);
      out = WriteText(Performance::kNameFieldNumber, p.Name, out);
      for (const models::Number& n : p.Numbers) {
        // The sizes of numbers are not kept in `sizes`; they are worked out again here, and `size`
        // must not advance for them.
        out = WriteHeader(Performance::kNumbersFieldNumber, NumberSize(n), out);
        out = WriteText(Number::kNameFieldNumber, n.Name, out);
      }
      out = WriteText(Performance::kCostumesFieldNumber, p.Costumes, out);
    }
  }
  // Holds only if both passes counted the same fields; the check is absent from builds with
  // NDEBUG.
  assert(out == GRPC_SLICE_END_PTR(slice));
  // STEAL_REF hands the slice's only reference to `owned`, so no separate unref is needed.
  grpc::Slice owned(slice, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&owned, 1);
}

// Appends to whatever `response` already holds. The strings are moved out of `days`, so the
// records should not be read afterwards.
void ToProto(std::vector<models::Day>&& days, gulls::stage_wall::GetDaysRsp& response) {
  response.mutable_days()->Reserve(static_cast<int>(days.size()));
  for (models::Day& day : days) {
    gulls::stage_wall::Day* out = response.add_days();
    out->set_date(models::FormatText(day.Date));
    if (!day.Performances) continue;
    out->mutable_performances()->Reserve(static_cast<int>(day.Performances->size()));
    for (models::DayPerformance& p : *day.Performances) {
      gulls::stage_wall::Performance* performance = out->add_performances();
      performance->set_time_collection(std::move(p.TimeCollection));
      performance->set_time_start(std::move(p.TimeStart));
      performance->set_place(std::move(p.Place));
      performance->set_name(std::move(p.Name));
      performance->mutable_numbers()->Reserve(static_cast<int>(p.Numbers.size()));
      for (models::Number& n : p.Numbers) performance->add_numbers()->set_name(std::move(n.Name));
      performance->set_costumes(std::move(p.Costumes));
    }
  }
}

grpc::Status Services::GetDays(grpc::ServerContextBase* /*context*/,
                               const gulls::stage_wall::GetDaysReq& /*request*/,
                               grpc::ByteBuffer* response) const {
  absl::StatusOr<std::vector<models::Day>> days = scheduleStorage_->GetSchedule();
  // Only the store's message is passed on, its status code is replaced by INTERNAL, and `response`
  // is left untouched.
  if (!days.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(days.status().message()));
  }
  *response = SerializeDays(*days);
  return grpc::Status::OK;
}

std::size_t Services::ScheduleSize() const {
  struct stat st {};
  // Any failure of stat yields 0, not just a file that does not exist, and an empty file gives 0
  // as well. The sign check keeps a negative size from turning into a huge unsigned one.
  if (::stat(scheduleStorage_->filepath().c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

std::unique_ptr<Services> NewServices(
    std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage) {
  return std::make_unique<Services>(std::move(scheduleStorage));
}

}  // namespace stage_wall::services
