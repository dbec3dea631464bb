// The schedule decoder on any bytes (hand-edited files come from outside): it must not crash, its
// quick reading must agree with the full one (status and records), the reply written without
// records must equal the reply of the records, and a file that reads must read the same after
// being written back (an offset of zero comes back as UTC).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/schedule_storage/codec.h"
#include "internal/services/schedule_storage/codec_testing.h"
#include "internal/services/services.h"
#include "internal/services/services_testing.h"
#include "tests/support/local_zone.h"

namespace {

using namespace stage_wall;

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) std::abort();
  std::string out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

const bool kMoscow = support::UseLocalZone("Europe/Moscow");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  services::ReplyWriter writer;
  const absl::Status direct = schedule_storage::DecodeSchedule(bytes, writer);
  absl::StatusOr<std::vector<models::Day>> days = schedule_storage::DecodeSchedule(bytes);
  if (direct != days.status()) std::abort();
  schedule_storage::DayBuilder full;
  if (schedule_storage::DecodeScheduleFully(bytes, full) != days.status()) std::abort();
  if (!days.ok()) return 0;
  if (full.days() != *days) std::abort();
  if (Flatten(writer.Release()) != Flatten(services::SerializeDays(*days))) std::abort();

  std::string file;
  if (!schedule_storage::EncodeSchedule(*days, file).ok()) return 0;  // a year beyond 9999
  absl::StatusOr<std::vector<models::Day>> again = schedule_storage::DecodeSchedule(file);
  if (!again.ok() || again->size() != days->size()) std::abort();
  for (size_t i = 0; i < days->size(); ++i) {
    // The same instant; the zone may differ (an offset of zero is written, and read, as Z).
    if ((*again)[i].Date.instant() != (*days)[i].Date.instant() ||
        (*again)[i].Performances != (*days)[i].Performances) {
      std::abort();
    }
  }
  return 0;
}
