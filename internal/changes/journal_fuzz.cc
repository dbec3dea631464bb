// The journal file's reader on any bytes: it fails cleanly or reads a journal that writes back to
// a text it reads again as the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/changes/journal_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stage_wall::changes;
  absl::StatusOr<JournalState> state =
      DecodeJournal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok()) return 0;
  const std::string text = EncodeJournal(*state);
  absl::StatusOr<JournalState> again = DecodeJournal(text);
  if (!again.ok() || EncodeJournal(*again) != text) std::abort();
  return 0;
}
