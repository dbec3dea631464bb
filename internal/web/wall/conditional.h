// Conditional requests (RFC 9110, section 13) for representations with a strong entity tag and
// a modification time.
//
//   if (NotModified(if_none_match, if_modified_since, etag, modified)) reply 304;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace stage_wall::web::wall {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(absl::Time t);
// The IMF-fixdate form above; nothing for any other text.
std::optional<absl::Time> ParseHTTPDate(std::string_view text);

// Whether an If-None-Match value (a list of entity tags, or "*") matches `etag` by the weak
// comparison that If-None-Match uses.
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

// Whether a GET or HEAD is answered with 304: If-None-Match decides when given (`if_none_match`
// holds every field's value joined by commas); otherwise If-Modified-Since, at the resolution of
// whole seconds.
bool NotModified(std::optional<std::string_view> if_none_match,
                 std::optional<std::string_view> if_modified_since, std::string_view etag,
                 absl::Time modified);

}  // namespace stage_wall::web::wall
