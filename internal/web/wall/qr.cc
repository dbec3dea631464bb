/*
 * Finds the address a phone should open and draws it for scanning. PageAddress takes the
 * configured URL before the request's host and adds the request's number choices, so the phone
 * opens the same selection. QRCodeSVG then encodes that text, and both return nothing rather than
 * a partial result.
 */
#include "internal/web/wall/qr.h"

#include <qrencode.h>

#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "internal/text/utf8.h"
#include "internal/web/wall/numbers.h"

namespace stage_wall::web::wall {
namespace {

// A reg-name or IP literal with an optional port: what a browser sends as Host.
bool IsHost(std::string_view host) {
  // Characters such as '/', '?' and '@' are refused, so a host cannot bring a path, a query or
  // user info into the address.
  if (host.empty()) return false;
  for (const char c : host) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
        c != ':' && c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

constexpr int kQuietZone = 4;

}  // namespace

std::optional<std::string> PageAddress(std::string_view public_url, std::string_view host,
                                       std::string_view target) {
  std::string address;
  if (!public_url.empty()) {
    address = std::string(public_url);
  } else if (IsHost(host)) {
    address = absl::StrFormat("http://%s/", host);
  } else {
    return std::nullopt;
  }
  // A public URL that already has a query goes on with &number=, one without starts with ?number=.
  char separator = address.find('?') == std::string::npos ? '?' : '&';
  for (const std::string& value : QueryValues(target, "number")) {
    if (text::TrimWhiteSpace(value).empty()) continue;
    address.push_back(separator);
    address.append("number=").append(QueryEscape(value));
    separator = '&';
  }
  return address;
}

std::optional<std::string> QRCodeSVG(std::string_view text) {
  const std::string data(text);
  // Version 0 lets the library take the smallest code that fits the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return std::nullopt;
  const int width = code->width;
  // The smallest code, 21 modules wide, gives 29 units and 232 pixels.
  const int size = width + 2 * kQuietZone;
  std::string out = absl::StrFormat(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
      "shape-rendering=\"crispEdges\"><rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      size, size, size * 8, size * 8, size, size);
  // One subpath per run of dark modules in a row.
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<size_t>(y) * width;
    for (int x = 0; x < width;) {
      // Bit 0 is the module's colour; the other bits describe its role.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1)) ++run;
      // Seven dark modules from the top left corner give M4 4h7v1h-7z.
      absl::StrAppendFormat(&out, "M%d %dh%dv1h-%dz", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  out.append("\"/></svg>\n");
  return out;
}

}  // namespace stage_wall::web::wall
