/*
 * Copies the input into a leased reader, because the full reading may rewrite the bytes it parses.
 */
#include "internal/services/schedule_storage/codec_testing.h"

#include <simdjson.h>

#include "internal/services/schedule_storage/full_read.h"
#include "internal/services/schedule_storage/reader_pool.h"

namespace stage_wall::schedule_storage {

absl::Status DecodeScheduleFully(std::string_view bytes, IScheduleSink& sink) {
  Lease lease;
  std::string& copy = lease.reader().bytes;
  // ReadFully expects the parser's padding spare beyond the text; the assign then fits this
  // capacity and leaves the padding free.
  copy.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(bytes);
  return ReadFully(lease.reader(), sink);
}

}  // namespace stage_wall::schedule_storage
