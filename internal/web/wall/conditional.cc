/*
 * Decides whether a conditional request is answered as not modified: entity tags come first, and
 * dates, read in one fixed format, count only when no tag header was given.
 */
#include "internal/web/wall/conditional.h"

namespace stage_wall::web::wall {
namespace {

constexpr char kHTTPDate[] = "%a, %d %b %Y %H:%M:%S GMT";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Dropping W/ makes the comparison weak: W/"a" and "a" are equal.
std::string_view Opaque(std::string_view tag) {
  if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::string FormatHTTPDate(absl::Time t) {
  return absl::FormatTime(kHTTPDate, absl::FromUnixSeconds(absl::ToUnixSeconds(t)),
                          absl::UTCTimeZone());
}

std::optional<absl::Time> ParseHTTPDate(std::string_view text) {
  absl::Time t;
  std::string err;
  // The format is always 29 characters long, as in "Fri, 15 Jan 2027 08:00:00 GMT". ParseTime
  // alone would also take spaces around it.
  if (text.size() != 29 ||
      !absl::ParseTime(kHTTPDate, std::string(text), absl::UTCTimeZone(), &t, &err)) {
    return std::nullopt;
  }
  return t;
}

bool NoneMatchHits(std::string_view value, std::string_view etag) {
  const std::string_view want = Opaque(etag);
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (IsBlank(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') return true;
    // An entity tag: optional W/, then a quoted opaque part without inner quotes.
    size_t start = i;
    if (value.substr(i, 2) == "W/") i += 2;
    if (i >= value.size() || value[i] != '"') {
      // Not a tag: skip to the next list element.
      while (i < value.size() && value[i] != ',') ++i;
      continue;
    }
    size_t close = value.find('"', i + 1);
    // Without a closing quote the next tag cannot be found, so the search ends with no match.
    if (close == std::string_view::npos) return false;
    if (Opaque(value.substr(start, close + 1 - start)) == want) return true;
    i = close + 1;
  }
  return false;
}

bool NotModified(std::optional<std::string_view> if_none_match,
                 std::optional<std::string_view> if_modified_since, std::string_view etag,
                 absl::Time modified) {
  if (if_none_match) return NoneMatchHits(*if_none_match, etag);
  if (!if_modified_since) return false;
  std::optional<absl::Time> since = ParseHTTPDate(*if_modified_since);
  // HTTP dates have no fractions, so whole seconds are compared: a change at 10.7 s matches a date
  // of 10 s.
  return since && absl::ToUnixSeconds(modified) <= absl::ToUnixSeconds(*since);
}

}  // namespace stage_wall::web::wall
