#include "internal/render_cache/render_cache.h"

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

}  // namespace stage_wall::render_cache
