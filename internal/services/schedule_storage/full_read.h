// The full reading of the schedule file: the whole file parsed into a tree (repaired first when
// the parser refuses it) and walked, with every reading rule and every error message.
#pragma once

#include "absl/status/status.h"
#include "internal/services/schedule_storage/codec.h"
#include "internal/services/schedule_storage/reader_pool.h"

namespace stage_wall::schedule_storage {

// Decodes the bytes `reader` holds (with the parser's padding spare; they may be rewritten) into
// `sink`.
absl::Status ReadFully(Reader& reader, IScheduleSink& sink);

}  // namespace stage_wall::schedule_storage
