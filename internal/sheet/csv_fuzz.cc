// Fuzzes the CSV decoder: any body must either fail cleanly or yield one row per data record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/sheet/csv.h"

namespace {
struct Row {
  std::string A, B, C;
  static constexpr stage_wall::sheet::Column<Row> kColumns[] = {
      {"ДАТА", &Row::A}, {"a", &Row::B}, {"a", &Row::C}};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stage_wall::sheet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CsvRecords records;
  const bool split = SplitCsv(body, records).ok();
  std::vector<Row> rows;
  const bool decoded = DecodeCsv(body, Rows(rows)).ok();
  if (split != decoded) __builtin_trap();
  if (decoded) {
    if (records.width == 0 || records.fields.size() % records.width != 0) __builtin_trap();
    if (rows.size() + 1 != records.size()) __builtin_trap();
    size_t bytes = 0;
    for (std::string_view f : records.fields) bytes += f.size();
    if (bytes > size) __builtin_trap();  // fields only ever shrink
  } else if (!rows.empty()) {
    __builtin_trap();
  }
  return 0;
}
