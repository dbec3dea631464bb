// What an import finds that looks wrong in the sheet although the schedule stores: warnings for
// the sheet's keeper, each on a cell, in Russian. Pure functions over the decoded rows and the
// header row, so that a sheet can be checked without downloading or storing anything.
//
//   sheet::SheetLayout layout;
//   absl::Status s = parser->Parse(ctx, url, sheet::Rows(rows, &layout));
//   SheetFindings found = CheckSheet(rows, layout, *dateParser);
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "internal/dates/interface.h"
#include "internal/importer/service.h"
#include "internal/sheet/interface.h"
#include "internal/status/status.h"

namespace stage_wall::importer {

// A broken sheet may look wrong on every row: only so many warnings are kept, and a cell's text
// is cut to so many bytes (between characters, ending in "…").
inline constexpr size_t kMaxWarnings = 100;
inline constexpr size_t kMaxCellBytes = 200;

struct SheetFindings {
  std::vector<status::Warning> warnings;  // the first `max_warnings`, in sheet order
  status::WarningCounts counts{};         // all that were found, by kind
};

// Checks the rows of one import as mapSchedule groups them. `layout` is the decoder's; with an
// empty header (a parser that did not say) the header is not checked and rows are numbered as if
// each were one line below the header.
SheetFindings CheckSheet(std::span<const performance> rows, const sheet::SheetLayout& layout,
                         const dates::IDateParser& dates, size_t max_warnings = kMaxWarnings);

// The cell of decoded row `index` in the column headed `column`, its text cut to kMaxCellBytes.
status::Cell CellAt(const sheet::SheetLayout& layout, size_t index, std::string_view column,
                    std::string_view text);

}  // namespace stage_wall::importer
