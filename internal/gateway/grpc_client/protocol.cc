/*
 * Puts gRPC's rules for headers, timeouts and statuses into free functions that keep no state, so
 * they can be called in any order. The metadata checks, the timeout encoder and the base64 encoder
 * serve the request side. The decoders, the content-type test and the two status mappings serve
 * the reply side, where the stream callbacks apply them as frames arrive. Bad input comes back as
 * an error status, a false result or text left as it was.
 */
#include "internal/gateway/grpc_client/protocol.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "internal/text/absl_view.h"
#include "internal/text/hex.h"
#include "internal/text/quote.h"

namespace stage_wall::gateway::grpc_client {

bool IsAsciiPrintable(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsBase64OnTheWire(std::string_view key) { return key.ends_with("-bin"); }

// The suffix itself is four characters, so only a longer key has a name before it.
bool IsBinaryKey(std::string_view key) { return key.size() > 4 && IsBase64OnTheWire(key); }

// Within an entry the key is looked at before the value. The key's own bytes are not checked, so
// the message quotes it: a key of "k" and byte 0x01 is shown as "k\x01".
absl::Status CheckMetadata(const std::vector<std::pair<std::string, std::string>>& md) {
  for (const auto& [key, value] : md) {
    if (key.empty()) return absl::InternalError("there is an empty key in the header");
    if (!IsBinaryKey(key) && !IsAsciiPrintable(value)) {
      return absl::InternalError(absl::StrFormat(
          "header key %s contains value with non-printable ASCII characters", text::Quote(key)));
    }
  }
  return absl::OkStatus();
}

std::string EncodeTimeout(absl::Duration timeout) {
  constexpr int64_t kMaxValue = 99999999;  // eight digits
  struct Unit {
    int64_t nanos;
    char letter;
  };
  static constexpr std::array<Unit, 6> kUnits = {{{1, 'n'},
                                                  {1'000, 'u'},
                                                  {1'000'000, 'm'},
                                                  {1'000'000'000, 'S'},
                                                  {60'000'000'000, 'M'},
                                                  {3'600'000'000'000, 'H'}}};
  // Zero, negative and sub-nanosecond timeouts become 1 ns. An infinite one saturates at the
  // int64_t maximum and comes out as "2562048H".
  const int64_t ns = std::max<int64_t>(1, absl::ToInt64Nanoseconds(timeout));
  // Units run from finest to coarsest, so the first that fits eight digits loses the least
  // precision. 100000001 ns is nine digits long; in microseconds it is 100000 with a remainder, so
  // the result is "100001u".
  for (const Unit& u : kUnits) {
    const int64_t n = ns / u.nanos + (ns % u.nanos != 0 ? 1 : 0);
    if (n <= kMaxValue) return absl::StrFormat("%d%c", n, u.letter);
  }
  return absl::StrFormat("%d%c", kMaxValue, 'H');
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string before they are read. If they do not, or are not hex,
    // the '%' is copied alone and the scan goes on with the next character.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = text::HexDigitValue(s[i + 1]), lo = text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string EncodeBinaryHeader(std::string_view value) {
  std::string out;
  absl::Base64Escape(text::Av(value), &out);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

absl::StatusOr<std::string> DecodeBinaryHeader(std::string_view in) {
  // Counts the characters before the padding. At most two '=' are taken off, and only when the
  // length is a multiple of 4; any other '=' reaches the loop and fails there as a bad character.
  size_t data = in.size();
  if (in.size() % 4 == 0) {
    while (data > 0 && in.size() - data < 2 && in[data - 1] == '=') --data;
  }
  // Four characters carry three bytes, so a last group of two or three gives one or two bytes, but
  // a single character has only six bits and cannot make a byte.
  if (data % 4 == 1) {
    return absl::InvalidArgumentError(absl::StrFormat("bad base64 length %d", in.size()));
  }
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    const int v = Base64Value(static_cast<unsigned char>(in[i]));
    if (v < 0) return absl::InvalidArgumentError(absl::StrFormat("bad base64 at byte %d", i));
    // Older bits shift out of the top of `acc` harmlessly, since fewer than 8 are ever pending.
    // For "/w" the values 63 and 48 make 12 bits: the top 8 give 0xFF and the last 4 are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Padding must fill the last group exactly: "ab==" and "abc=", never "abcd=" or "a===".
  if (in.size() % 4 == 0 && data != in.size() && (data % 4) + (in.size() - data) != 4) {
    return absl::InvalidArgumentError(absl::StrFormat("bad base64 at byte %d", data));
  }
  return out;
}

// Has no case for 200, so callers must test for it first. A status of 0, left by a ":status" that
// did not parse, maps to Unknown.
absl::Status StatusFromHttp(int http_status) {
  absl::StatusCode code;
  switch (http_status) {
    case 400:
      code = absl::StatusCode::kInternal;
      break;
    case 401:
      code = absl::StatusCode::kUnauthenticated;
      break;
    case 403:
      code = absl::StatusCode::kPermissionDenied;
      break;
    case 404:
      code = absl::StatusCode::kUnimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = absl::StatusCode::kUnavailable;
      break;
    default:
      code = absl::StatusCode::kUnknown;
  }
  return absl::Status(
      code, absl::StrFormat("unexpected HTTP status code received from server: %d", http_status));
}

absl::Status StatusFromReset(uint32_t error_code) {
  absl::StatusCode code;
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      code = absl::StatusCode::kUnavailable;
      break;
    case NGHTTP2_CANCEL:
      code = absl::StatusCode::kCancelled;
      break;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      code = absl::StatusCode::kResourceExhausted;
      break;
    case NGHTTP2_INADEQUATE_SECURITY:
      code = absl::StatusCode::kPermissionDenied;
      break;
    // NGHTTP2_NO_ERROR would land here too; OnStreamClose handles that code itself and does not
    // pass it on.
    default:
      code = absl::StatusCode::kInternal;
  }
  return absl::Status(code, absl::StrFormat("stream terminated by RST_STREAM with error code: %s",
                                            nghttp2_http2_strerror(error_code)));
}

bool IsGrpcContentType(std::string_view value) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (value.size() < kGrpc.size()) return false;
  for (std::size_t i = 0; i < kGrpc.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGrpc[i]) return false;
  }
  // The size comparison comes first, so the next character is read only if there is one. It is
  // what turns away "application/grpc-web".
  return value.size() == kGrpc.size() || value[kGrpc.size()] == '+' || value[kGrpc.size()] == ';';
}

bool ForbiddenInRequest(std::string_view key, std::string_view value) {
  if (!key.empty() && key.front() == ':') return true;
  if (key == "te") return value != "trailers";
  return key == "connection" || key == "keep-alive" || key == "proxy-connection" ||
         key == "transfer-encoding" || key == "upgrade";
}

// "content-type" is not listed, so OnFrameRecv leaves it in the call's metadata.
bool IsTransportField(std::string_view key) {
  if (!key.empty() && key.front() == ':') return true;
  return key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin" ||
         key == "grpc-encoding" || key == "grpc-accept-encoding";
}

}  // namespace stage_wall::gateway::grpc_client
