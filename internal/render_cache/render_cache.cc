#include "internal/render_cache/render_cache.h"

#define XXH_STATIC_LINKING_ONLY  // the streaming state on the stack
#include <xxhash.h>
#if defined(__x86_64__)
// The library picks the widest vector unit the processor has (the same hash values).
#include <xxh_x86dispatch.h>
#endif

namespace stage_wall::render_cache {

BytesKey KeyOf(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return {.high = h.high64, .low = h.low64, .size = bytes.size()};
}

BytesKey KeyOf(std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return KeyOf(pieces.front());
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_128bits_reset(&state);
  std::size_t size = 0;
  for (std::string_view piece : pieces) {
    XXH3_128bits_update(&state, piece.data(), piece.size());
    size += piece.size();
  }
  const XXH128_hash_t h = XXH3_128bits_digest(&state);
  return {.high = h.high64, .low = h.low64, .size = size};
}

}  // namespace stage_wall::render_cache
