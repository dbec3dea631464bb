#include "internal/gateway/grpc_client/protocol.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "internal/text/quote.h"

namespace stage_wall::gateway::grpc_client {

bool IsPrintable(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsBinaryKey(std::string_view key) {
  return key.size() >= 4 && key.substr(key.size() - 4) == "-bin";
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
  const int64_t ns = std::max<int64_t>(1, absl::ToInt64Nanoseconds(timeout));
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
  absl::Base64Escape(absl::string_view(value.data(), value.size()), &out);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> DecodeBinaryHeader(std::string_view value) {
  std::string padded(value);
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string out;
  if (!absl::Base64Unescape(padded, &out)) return std::nullopt;
  return out;
}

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
  return value.size() == kGrpc.size() || value[kGrpc.size()] == '+' || value[kGrpc.size()] == ';';
}

bool ForbiddenInRequest(std::string_view key, std::string_view value) {
  if (!key.empty() && key.front() == ':') return true;
  if (key == "te") return value != "trailers";
  return key == "connection" || key == "keep-alive" || key == "proxy-connection" ||
         key == "transfer-encoding" || key == "upgrade";
}

bool IsTransportField(std::string_view key) {
  if (!key.empty() && key.front() == ':') return true;
  return key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin" ||
         key == "grpc-encoding" || key == "grpc-accept-encoding";
}

}  // namespace stage_wall::gateway::grpc_client
