// The full reading of the schedule file: the whole file parsed into a tree (repaired first when
// the parser refuses it) and walked, with every reading rule and every error message.
#pragma once

#include "absl/status/status.h"
#include "internal/store/codec.h"
#include "internal/store/reader_pool.h"

namespace stage_wall::store {

// Decodes the bytes `reader` holds (with the parser's padding spare; they may be rewritten) into
// `sink`.
absl::Status ReadFully(Reader& reader, IScheduleSink& sink);

}  // namespace stage_wall::store
