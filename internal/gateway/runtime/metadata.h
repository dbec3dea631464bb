// Rules that turn a request's HTTP headers into gRPC call metadata and a deadline, plus the code
// to HTTP status mapping of error replies and the header-value helpers they use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/text/quote.h"

namespace stage_wall::gateway::runtime {

// Canonical form of a header name: each '-'-separated word upper-case first, lower-case rest
// ("content-type" -> "Content-Type"). A name holding a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The call deadline asked for by a "Grpc-Timeout" value: an optionally signed decimal followed by
// one unit letter (H M S m u n). Zero gives nullopt (no deadline); a negative value gives a
// negative duration (already expired); a magnitude above 100 years is clamped to 100 years. A
// value too short, with another unit or a bad number (outside the signed 64-bit range included)
// gives InvalidArgument "invalid grpc-timeout: <value>", the value as received.
absl::StatusOr<std::optional<absl::Duration>> ParseGrpcTimeout(std::string_view value);

// The prefix under which the listed standard request headers are passed on ("Accept" ->
// "http-accept").
inline constexpr std::string_view kStandardHeaderPrefix = "http-";

using Header = std::pair<std::string_view, std::string_view>;  // name (any case), value
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The call metadata of a request with `headers` (in the order received), sent to `host` (the
// request's authority) from `client_ip` (no port; "" if unknown). Skipped headers are logged
// through logging::Errorf. Fails with InvalidArgument for a "-Bin" header that is not base64 and
// with Internal for what the client connection refuses (an empty key, a non-printable value).
// Every entry returned has a lower-case [0-9a-z_.-]+ key and a printable ASCII value unless the
// key is binary (a name, then "-bin": "-bin" alone is text); keys that gRPC or HTTP/2 give a
// meaning of their own ("grpc-timeout", "content-type", "connection", ...) are passed on like any
// other (the client connection leaves out what HTTP/2 forbids in a request).
absl::StatusOr<Metadata> BuildMetadata(const std::vector<Header>& headers, std::string_view host,
                                       std::string_view client_ip);

// True if `key`/`value` is metadata by the rules BuildMetadata guarantees.
bool IsValidGrpcMetadata(std::string_view key, std::string_view value);

// The HTTP status of an error reply with gRPC code `code` (google.rpc.Code's mapping; 1 -> 499,
// codes outside 0..16 -> 500).
int HTTPStatusFromCode(int code);

// Checks `value` as an RFC 7231 media type with parameters ("text/html; charset=utf-8");
// InvalidArgument with a short reason if it does not parse.
absl::Status ParseMediaType(std::string_view value);

// A request's text in log lines, quoted and cut as text/quote.h does for all outside text.
using text::kLogQuoteBytes;
using text::LogQuote;
using text::LogText;

}  // namespace stage_wall::gateway::runtime
