// The keeper's page: what the last import made of the sheet, for whoever keeps it, in Russian.
// It tells only what the sheet shows anyone with its link: the failing cell and the warnings with
// their rows, never the link, the spreadsheet service, the schedule file or an inner error text
// (a download's error names the sheet's export address).
//
//   CheckView view = NewCheckView(status->Get(), {.zone = zone});
//   std::string page = RenderCheckPage(view, "Расписание");   // GET /check
//   std::string data = CheckEventData(view);                  // the "check" event
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/status/status.h"

namespace stage_wall::web::wall {

// A failed cycle as the keeper is told of it.
struct KeeperFailure {
  std::optional<status::Cell> where;  // the cell the cycle stopped on
  std::string problem;                // what is wrong, in plain words
  std::string hint;                   // what the keeper can do about it
};

// Plain words for `failure`: the date parser's message beside its cell; for the download, the
// spreadsheet service's answer, the CSV decoding and the save, a fixed sentence without the
// inner text.
KeeperFailure DescribeFailure(const status::Failure& failure);

struct CheckOptions {
  // The zone that times are written in.
  absl::TimeZone zone = absl::UTCTimeZone();
  // The import's period, which the page tells the keeper when to expect a fix in.
  absl::Duration import_period = absl::Seconds(15);
};

// What the page shows, rendered once for the page and its events.
struct CheckView {
  std::string result;  // "ok", "failed" or "none" (no cycle yet)
  std::string html;    // the page's content (the inside of its <main>)
};
CheckView NewCheckView(const status::ImportStatus::Snapshot& snapshot, const CheckOptions& options);

// The whole page, working without a script; its script follows the "check" events.
std::string RenderCheckPage(const CheckView& view, std::string_view title);

// The data of a "check" event: {"result":"failed","html":"..."} on one line.
std::string CheckEventData(const CheckView& view);

}  // namespace stage_wall::web::wall
