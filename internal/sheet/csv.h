// CSV decoding of a spreadsheet export: RFC 4180 records, then a header row bound to the fields of
// a row record by header text.
//
//   std::vector<performance> rows;
//   absl::Status s = DecodeCsv(body, Rows(rows));
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/sheet/interface.h"

namespace stage_wall::sheet {

// The records of a CSV body, `width` fields each, stored row-major. A field views either the body
// it was split from (which must outlive it) or `unescaped`, which holds the fields that needed
// their doubled quotes or CRLF line breaks rewritten.
struct CsvRecords {
  size_t width = 0;
  std::vector<std::string_view> fields;
  // The lines with no characters, which yield no record but are rows of the sheet (see
  // SheetLayout): for each, the number of records before it.
  std::vector<size_t> empty_lines;
  std::unique_ptr<char[]> unescaped;

  size_t size() const { return width == 0 ? 0 : fields.size() / width; }
  std::span<const std::string_view> record(size_t i) const {
    return std::span<const std::string_view>(fields).subspan(i * width, width);
  }
};

// Splits the whole of `body` into `records` (replacing what they held). Fails on a quote fault, on
// a record whose number of fields differs from the first record's, and on a body without records.
absl::Status SplitCsv(std::string_view body, CsvRecords& records);

// For each header cell, the index of the first of `headers` that it matches (byte for byte,
// trimmed of Unicode white space, or with zero-width characters removed), or -1.
std::vector<int> BindHeader(std::span<const std::string_view> cells,
                            std::span<const std::string_view> headers);

// Whether `cell` names `header` once letter case (Unicode simple case folding), white space and
// zero-width characters are ignored wherever they stand: a header cell that a keeper would read as
// the column's, bound or not.
bool LooseHeaderMatch(std::string_view cell, std::string_view header);

// Decodes `body` into `rows`: the first record is the header row, every later record one row.
// The body is split completely before `rows` is touched, so on failure `rows` is left as it was
// (its layout too).
absl::Status DecodeCsv(std::string_view body, const Rows& rows);

}  // namespace stage_wall::sheet
