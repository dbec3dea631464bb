// The spreadsheet downloader: fetches the CSV export of a Google Sheets document with libcurl and
// decodes it into row records.
//
//   auto parser = NewGoogleTableScheduleParser("https://docs.google.com");
//   absl::Status s = parser->Parse(stop_token, sheet_url, Rows(rows));
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/sheet/interface.h"

namespace stage_wall::sheet {

// Bounds of one download, so that a stalled or endless response cannot hold the import for ever.
struct DownloadLimits {
  absl::Duration connect_timeout = absl::Seconds(10);
  // The transfer fails when no byte arrives for this long (checked about once a second).
  absl::Duration idle_timeout = absl::Seconds(10);
  absl::Duration total_timeout = absl::Seconds(30);
  size_t max_body_bytes = size_t{32} << 20;
};

// `origin` is the scheme, host and optional port of the spreadsheet service, without a trailing
// slash (e.g. "https://docs.google.com"); the export address is always built on it.
std::unique_ptr<IDataParser> NewGoogleTableScheduleParser(std::string origin,
                                                          DownloadLimits limits = {});

// The document identifier in a sheet link: the longest run of ASCII letters, digits, '-' and '_'
// right after the first "/d/" that is followed by at least one of them.
absl::StatusOr<std::string_view> FindSheetID(std::string_view url);

// The CSV export address of document `sheetID` on `origin`.
std::string ExportURL(std::string_view origin, std::string_view sheetID);

}  // namespace stage_wall::sheet
