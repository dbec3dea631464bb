// What changed in the schedule, as the wall tells it: the change journal's sets as JSON (for web
// pages, the wall's marks and its "changes" event) and as an Atom feed (RFC 4287) with titles
// people read: «Новогодний концерт: сбор 17:00 → 16:30».
//
//   ChangesFeed feed([&] { return journal.View(); }, "Расписание");
//   std::shared_ptr<const ChangesFeed::Rendered> now = feed.Current();
//   now->json.body;                      // {"version":3,"sets":[newest first]}
//   feed.Atom(*now, "http://wall/");     // the feed, its links beside that page
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/changes/changes.h"
#include "internal/web/wall/feed.h"

namespace stage_wall::web::wall {

// The journal's current picture; null counts as a journal with nothing in it.
using ChangesSource = std::function<std::shared_ptr<const changes::JournalView>()>;

// How long the wall marks what changed.
inline constexpr absl::Duration kChangeMarkTime = absl::Hours(24);

// Appends {"version":N,"sets":[...]} with the sets of `view` recorded after `since`, newest
// first: each {"id":N,"time":RFC 3339 in the local zone,"changes":[{"kind":"changed",
// "performance":{"date":"2025-03-08","name":...,"place":...},"was":null or the same shape,
// "fields":[{"field":"timeCollection","before":...,"after":...}]}]}. Texts are escaped as in the
// schedule file, so the JSON may stand inside an HTML <script> element.
void AppendChangesJSON(const changes::JournalView& view, absl::Time since, std::string& out);

// One change in a line for people, name first: «Новогодний концерт: сбор 17:00 → 16:30».
// `year`: the year the date is told without.
std::string DescribeChange(const changes::Change& change, int year);
// A set's title: its first change, then «и ещё N изменения» for the rest.
std::string ChangeSetTitle(const changes::ChangeSet& set);

struct AtomLinks {
  std::string page;  // the wall's address, absolute
  std::string feed;  // the feed's own address, absolute: also the feed's id
};

// The Atom feed of `view`: one entry per set, newest first, each with an id made of the feed's
// id, the set's number and its time (so a journal started afresh never reuses one), the set's
// time as `updated`, its title and an HTML list of every change as its content.
std::string RenderAtom(const changes::JournalView& view, const AtomLinks& links,
                       std::string_view title);

// The feed's address beside the page at `page` (which may carry a query): what a browser
// resolves "changes.atom" to from there.
std::string FeedAddress(std::string_view page);

class ChangesFeed {
 public:
  struct Rendered {
    std::shared_ptr<const changes::JournalView> view;  // never null
    Representation json;                               // all sets
    std::optional<absl::Time> modified;                // the newest set's time, if any
  };

  ChangesFeed(ChangesSource source, std::string title);

  // The journal's current picture and its JSON, rendered once per picture.
  std::shared_ptr<const Rendered> Current();
  // Its Atom feed with links beside the page at `page` (absolute), kept per page address.
  std::shared_ptr<const Representation> Atom(const Rendered& rendered, const std::string& page);

 private:
  const ChangesSource source_;
  const std::string title_;
  std::mutex mu_;
  std::shared_ptr<const Rendered> last_;                               // guarded by mu_
  std::map<std::string, std::shared_ptr<const Representation>> atom_;  // guarded by mu_
};

}  // namespace stage_wall::web::wall
