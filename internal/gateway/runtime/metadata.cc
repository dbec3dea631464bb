/*
 * Turns HTTP request headers into gRPC metadata and parses the timeout, status code and media type
 * values around a call. BuildMetadata walks the headers once: it sets the forwarding headers
 * aside, renames or drops the others and decodes binary values, then appends the forwarding
 * entries and lets grpc_client::CheckMetadata judge the finished list. A bad key or value met in
 * the loop is logged and skipped, while bad base64 or a failed final check refuses the whole
 * request. The parsers consume a string_view from the front, and no state is kept between calls.
 */
#include "internal/gateway/runtime/metadata.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/types/span.h"
#include "internal/gateway/grpc_client/protocol.h"
#include "internal/logging/log.h"
#include "internal/text/absl_view.h"
#include "internal/text/case.h"
#include "internal/text/http_token.h"
#include "internal/text/quote.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace stage_wall::gateway::runtime {
namespace {

constexpr std::string_view kGrpcMetadataPrefix = "Grpc-Metadata-";

// Request headers passed on under kStandardHeaderPrefix: the end-to-end request headers of HTTP
// that describe the client and what it asks for.
constexpr std::array<std::string_view, 21> kStandardHeaders = {
    "Accept",
    "Accept-Charset",
    "Accept-Language",
    "Authorization",
    "Cache-Control",
    "Cookie",
    "Date",
    "Expect",
    "From",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Origin",
    "Pragma",
    "Range",
    "Referer",
    "User-Agent",
    "Via",
};

// Upper case is refused, so keys must be lower-cased before this test: "trace-id" passes,
// "Trace-Id" does not.
bool IsMetadataKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool IsOws(char c) { return c == ' ' || c == '\t'; }

void SkipOws(std::string_view& s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
}

// Leaves `s` at the first non-token byte. An empty result means no token stood there, which
// ParseMediaType treats as an error.
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && text::IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Consumes a quoted-string; false if it is malformed.
bool TakeQuoted(std::string_view& s) {
  // `s` moves past the closing quote on success and stays as it was on failure.
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // Stepping over the escaped byte here keeps the quote in \" from ending the string; a
      // backslash as the last byte has nothing to escape.
      if (++i == s.size()) return false;
      const unsigned char q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < 0x20 || q == 0x7F)) return false;
    } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
      return false;
    }
  }
  return false;
}

std::string JoinForwarded(absl::Span<const std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The separator depends on the text gathered so far, so empty leading values add no ", ".
    if (!out.empty()) out.append(", ");
    out.append(p);
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes, so a non-token name comes back untouched,
  // not half converted.
  for (unsigned char c : name) {
    if (!text::IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

absl::StatusOr<std::optional<absl::Duration>> ParseGrpcTimeout(std::string_view value) {
  const auto bad = [&] {
    return absl::InvalidArgumentError(absl::StrFormat("invalid grpc-timeout: %s", value));
  };
  // One digit and a unit is the least that can parse; this also guarantees that digits.front()
  // below has a byte to read.
  if (value.size() < 2) return bad();
  absl::Duration unit;
  switch (value.back()) {
    case 'H':
      unit = absl::Hours(1);
      break;
    case 'M':
      unit = absl::Minutes(1);
      break;
    case 'S':
      unit = absl::Seconds(1);
      break;
    case 'm':
      unit = absl::Milliseconds(1);
      break;
    case 'u':
      unit = absl::Microseconds(1);
      break;
    case 'n':
      unit = absl::Nanoseconds(1);
      break;
    default:
      return bad();
  }
  std::string_view digits = value.substr(0, value.size() - 1);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign, as in "+S", ends up here.
  if (digits.empty()) return bad();
  // An unsigned accumulator up to 2^63 covers every signed 64-bit number, like the usual
  // decimal readers; more than that is a bad number.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d > kLimit without overflowing. With n = 922337203685477580, d = 8 passes and
    // gives exactly 2^63, while d = 9 lowers the bound to 922337203685477579 and fails.
    if (n > (kLimit - d) / 10) return bad();
    n = n * 10 + d;
  }
  // 2^63 itself fits a signed 64-bit number only as a negative.
  if (!negative && n == kLimit) return bad();
  if (n == 0) return std::nullopt;
  // The minimum is picked by name because its magnitude has no positive int64_t that could be
  // negated.
  const int64_t v = !negative     ? static_cast<int64_t>(n)
                    : n == kLimit ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(n);
  // Duration arithmetic saturates; anything beyond a century is clamped to one, which no caller
  // can tell apart and which keeps deadlines finite.
  const absl::Duration kMax = absl::Hours(100 * 366 * 24);
  return std::clamp(v * unit, -kMax, kMax);
}

bool IsValidGrpcMetadata(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!IsMetadataKeyChar(c)) return false;
  }
  // Binary keys may carry any bytes, so the printable check applies to text keys alone.
  return grpc_client::IsBinaryKey(key) || grpc_client::IsAsciiPrintable(value);
}

absl::StatusOr<Metadata> BuildMetadata(const std::vector<Header>& headers, std::string_view host,
                                       std::string_view client_ip) {
  Metadata md;
  // The two extra places are for x-forwarded-host and x-forwarded-for.
  md.reserve(headers.size() + 2);
  std::optional<std::string_view> forwarded_host;
  absl::InlinedVector<std::string_view, 4> forwarded_for;
  for (const auto& [name, value] : headers) {
    // There is no continue here: Authorization is also in kStandardHeaders, so it goes out a
    // second time as "http-authorization".
    if (absl::EqualsIgnoreCase(text::Av(name), "Authorization"))
      md.emplace_back("authorization", value);
    if (absl::EqualsIgnoreCase(text::Av(name), "X-Forwarded-Host")) {
      // The first value counts even when empty; a later one does not replace it.
      if (!forwarded_host) forwarded_host = value;
      continue;
    }
    if (absl::EqualsIgnoreCase(text::Av(name), "X-Forwarded-For")) {
      forwarded_for.push_back(value);
      continue;
    }
    std::string key;
    if (absl::StartsWithIgnoreCase(text::Av(name), text::Av(kGrpcMetadataPrefix))) {
      // A name that is just the prefix leaves an empty key, which passes the character loop below
      // and is refused by CheckMetadata at the end.
      key = absl::AsciiStrToLower(text::Av(name.substr(kGrpcMetadataPrefix.size())));
    } else {
      bool listed = false;
      for (std::string_view h : kStandardHeaders)
        listed = listed || absl::EqualsIgnoreCase(text::Av(name), text::Av(h));
      if (!listed) continue;
      key = absl::StrCat(text::Av(kStandardHeaderPrefix), absl::AsciiStrToLower(text::Av(name)));
    }
    bool key_ok = true;
    for (unsigned char c : key) key_ok = key_ok && IsMetadataKeyChar(c);
    if (!key_ok) {
      logging::Errorf("HTTP header name %s is not valid as gRPC metadata key; skipping",
                      LogQuote(key));
      continue;
    }
    // This runs before decoding, so for a "-Bin" header it looks at the base64 text and not at the
    // bytes it stands for.
    if (!grpc_client::IsAsciiPrintable(value)) {
      logging::Errorf(
          "Value of HTTP header %s contains non-ASCII value (not valid as gRPC metadata): skipping",
          LogQuote(CanonicalHeaderKey(name)));
      continue;
    }
    // The suffix is sought in the header name, not the key, so "Grpc-Metadata--Bin" is decoded
    // although its key "-bin" counts as text.
    if (absl::EndsWithIgnoreCase(text::Av(name), "-Bin")) {
      absl::StatusOr<std::string> decoded = grpc_client::DecodeBinaryHeader(value);
      if (!decoded.ok()) {
        return absl::InvalidArgumentError(absl::StrFormat(
            "invalid binary header %s: %s", CanonicalHeaderKey(name), decoded.status().message()));
      }
      md.emplace_back(std::move(key), *std::move(decoded));
    } else {
      md.emplace_back(std::move(key), value);
    }
  }
  const std::string_view fwd_host =
      forwarded_host && !forwarded_host->empty() ? *forwarded_host : host;
  if (!fwd_host.empty()) md.emplace_back("x-forwarded-host", fwd_host);
  // The direct peer goes last, after the addresses reported by earlier hops.
  if (!client_ip.empty()) forwarded_for.push_back(client_ip);
  if (!forwarded_for.empty()) md.emplace_back("x-forwarded-for", JoinForwarded(forwarded_for));

  // What the client connection refuses to send (and gRPC would abort on).
  if (absl::Status s = grpc_client::CheckMetadata(md); !s.ok()) return s;
  return md;
}

int HTTPStatusFromCode(int code) {
  // Indexed by the numeric gRPC code, so the order of the entries is the mapping.
  static constexpr std::array<int, 17> kStatus = {
      200,  // OK
      499,  // CANCELLED
      500,  // UNKNOWN
      400,  // INVALID_ARGUMENT
      504,  // DEADLINE_EXCEEDED
      404,  // NOT_FOUND
      409,  // ALREADY_EXISTS
      403,  // PERMISSION_DENIED
      429,  // RESOURCE_EXHAUSTED
      400,  // FAILED_PRECONDITION
      409,  // ABORTED
      400,  // OUT_OF_RANGE
      501,  // UNIMPLEMENTED
      500,  // INTERNAL
      503,  // UNAVAILABLE
      500,  // DATA_LOSS
      401,  // UNAUTHENTICATED
  };
  return code >= 0 && code < static_cast<int>(kStatus.size()) ? kStatus[code] : 500;
}

absl::Status ParseMediaType(std::string_view value) {
  std::string_view s = value;
  SkipOws(s);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  if (s.empty()) return absl::InvalidArgumentError("no media type");
  // '/' is not a token character, so the type ends right before it.
  if (TakeToken(s).empty() || s.empty() || s.front() != '/') {
    return absl::InvalidArgumentError("expected type/subtype");
  }
  s.remove_prefix(1);
  if (TakeToken(s).empty()) return absl::InvalidArgumentError("expected type/subtype");
  // Parameters: *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ).
  while (true) {
    SkipOws(s);
    if (s.empty()) return absl::OkStatus();
    if (s.front() != ';') return absl::InvalidArgumentError("expected ';' before a parameter");
    s.remove_prefix(1);
    SkipOws(s);
    // An empty parameter is allowed: "text/plain;" comes back to the top of the loop with nothing
    // left and succeeds.
    if (s.empty() || s.front() == ';') continue;
    // TakeToken must run first, as the checks after it look at what follows the name.
    if (!text::IsToken(TakeToken(s)) || s.empty() || s.front() != '=') {
      return absl::InvalidArgumentError("bad parameter: expected name=value");
    }
    s.remove_prefix(1);
    // Whatever follows the value is judged by the next turn, which accepts only ';' or the end;
    // "a=b c" fails there.
    if (!s.empty() && s.front() == '"') {
      if (!TakeQuoted(s)) return absl::InvalidArgumentError("bad quoted parameter value");
    } else if (TakeToken(s).empty()) {
      return absl::InvalidArgumentError("bad parameter value");
    }
  }
}

}  // namespace stage_wall::gateway::runtime
