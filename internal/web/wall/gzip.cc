/*
 * Compresses data into raw deflate pieces and wraps them in gzip framing. Each piece carries the
 * CRC-32 and length of its uncompressed bytes, so joining copies the compressed data and combines
 * those figures without seeing the original text again. One-shot compression takes the same path
 * with a single final piece. The remaining functions read an Accept-Encoding value to tell whether
 * a client takes gzip; nothing is kept between calls.
 */
#include "internal/web/wall/gzip.h"

#include <zlib.h>

namespace stage_wall::web::wall {

GzipPiece Deflate(std::string_view data, bool last) {
  GzipPiece piece;
  piece.size = data.size();
  piece.crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  z_stream z{};
  // Raw deflate (negative window bits): the gzip framing is written by JoinGzip.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return piece;
  }
  // The input goes through one deflate call, so the buffer must hold the whole output from the
  // start; the 16 bytes above zlib's bound leave room for what a flush writes.
  piece.deflated.resize(deflateBound(&z, data.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
  z.avail_out = static_cast<uInt>(piece.deflated.size());
  // Z_FINISH marks the final block, after which a decoder expects the gzip trailer; on a middle
  // piece it would cut off the pieces behind it.
  deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  piece.deflated.resize(z.total_out);
  deflateEnd(&z);
  return piece;
}

std::string_view GzipHeader() {
  // Magic, deflate, no flags, no time, no extra flags, OS unknown.
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  return std::string_view(kHeader, sizeof kHeader);
}

std::string JoinGzip(std::initializer_list<const GzipPiece*> pieces) {
  // The extra 8 bytes are the trailer: CRC-32 and length, four bytes each.
  size_t total = GzipHeader().size() + 8;
  for (const GzipPiece* p : pieces) total += p->deflated.size();
  std::string out;
  out.reserve(total);
  out.append(GzipHeader());
  uLong crc = crc32_z(0, Z_NULL, 0);
  std::uint64_t size = 0;
  for (const GzipPiece* p : pieces) {
    out.append(p->deflated);
    // The combination depends on the length of the piece being added, so pieces must be taken in
    // the order they are written.
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    size += p->size;
  }
  // Least significant byte first, as gzip requires: 0x01020304 goes out as 04 03 02 01.
  auto append32 = [&](std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  append32(crc);
  append32(size & 0xFFFFFFFFu);
  return out;
}

std::string Gzip(std::string_view data) {
  const GzipPiece piece = Deflate(data, true);
  return JoinGzip({&piece});
}

namespace {

std::string_view Strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lowers ASCII letters of `a` only, so `b` must already be lower case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A weight (RFC 9110, section 12.4.2) above zero: "1", "0.5"; "0", "0.000" and nonsense are not.
bool Positive(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  bool any = q[0] == '1';
  for (size_t i = 1; i < q.size(); ++i) {
    // The second character has to be the point: "10" fails at i == 1, while "0.001" passes and
    // becomes positive at its last digit.
    if (i == 1 && q[i] == '.') continue;
    if (i == 1 || q[i] < '0' || q[i] > '9') return false;
    any = any || q[i] != '0';
  }
  return any;
}

}  // namespace

bool AcceptsGzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  // Unset differs from refused: "gzip;q=0" leaves `gzip` holding false, which must still win over
  // "*".
  std::optional<bool> gzip, any;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = Strip(element.substr(0, semi));
    if (coding.empty()) continue;
    bool wanted = true;
    for (std::string_view params = semi == std::string_view::npos ? std::string_view()
                                                                  : element.substr(semi + 1);
         !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view param = Strip(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        wanted = Positive(Strip(param.substr(2)));
      }
    }
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
      // One acceptance is enough: "gzip, x-gzip;q=0" stays accepted.
      gzip = gzip.value_or(false) || wanted;
    } else if (coding == "*") {
      any = wanted;
    }
  }
  return gzip ? *gzip : any.value_or(false);
}

}  // namespace stage_wall::web::wall
