// gzip bodies (RFC 1952) made once and sent many times. A body can be put together from pieces
// deflated on their own: each piece but the last ends on a byte boundary with no reference to
// what came before, so a piece deflated once per schedule version is spliced between pieces made
// per request (the page's status) or sent one after another (an event stream).
//
//   std::string gz = Gzip(body);
//   GzipPiece head = Deflate(prefix, false), tail = Deflate(rest, true);
//   std::string page = JoinGzip({&head, &middle, &tail});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace stage_wall::web::wall {

struct GzipPiece {
  std::string deflated;    // raw deflate data
  std::uint32_t crc = 0;   // CRC-32 of the uncompressed bytes
  std::uint64_t size = 0;  // uncompressed length
};

// `data` deflated on its own; `last` ends the deflate stream, otherwise it ends with a full
// flush, so that any piece may follow it.
GzipPiece Deflate(std::string_view data, bool last);

// The ten bytes that open a gzip member.
std::string_view GzipHeader();

// A whole gzip member of these pieces, the last of them made with `last`.
std::string JoinGzip(std::initializer_list<const GzipPiece*> pieces);

// A whole gzip member of `data`.
std::string Gzip(std::string_view data);

// Whether an Accept-Encoding value (every field's value joined by commas; nothing for no field)
// accepts gzip: "gzip" or "x-gzip" with a weight above zero, or "*" so when gzip is not named.
bool AcceptsGzip(std::optional<std::string_view> accept_encoding);

}  // namespace stage_wall::web::wall
