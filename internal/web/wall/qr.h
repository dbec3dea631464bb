// The QR code of the page's address, for a phone to scan off a TV: encoded by libqrencode, drawn
// as SVG (one path of dark runs, a quiet zone of four modules).
//
//   std::optional<std::string> address = PageAddress(public_url, request.host, request.target);
//   std::optional<std::string> svg = QRCodeSVG(*address);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stage_wall::web::wall {

// The page's address: `public_url` when it is not empty, else http://<host>/, followed by the
// `number` parameters of `target`'s query (re-escaped, blank ones left out). Nothing when there is
// no public URL and `host` is empty or not a host[:port].
std::optional<std::string> PageAddress(std::string_view public_url, std::string_view host,
                                       std::string_view target);

// A standalone SVG document of `text`'s QR code (error correction level M), nothing when the
// text is too long for any QR code.
std::optional<std::string> QRCodeSVG(std::string_view text);

}  // namespace stage_wall::web::wall
