// The quick reading of the schedule file: a file laid out as the encoder writes it, read in one
// pass with no tree built.
#pragma once

#include <string>
#include <string_view>

#include "internal/services/schedule_storage/codec.h"

namespace stage_wall::schedule_storage {

// Decodes `bytes` into `sink`; `texts` receives the texts that hold escapes, decoded, and must
// outlive the sink's use of them. False when the file is to be read in full instead; the sink may
// hold a part of it then.
bool ReadQuickly(std::string_view bytes, std::string& texts, IScheduleSink& sink);

}  // namespace stage_wall::schedule_storage
