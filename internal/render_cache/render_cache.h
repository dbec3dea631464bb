// One rendering kept per kind of output, for the bytes it was rendered from: a caller that reads
// the same bytes again takes the kept rendering instead of decoding them again. Bytes are known by
// their length and their XXH3 128-bit hash. What is kept is immutable and shared: a rendering in
// use stays alive while a newer one replaces it.
//
//   RenderCache<std::string> json;
//   BytesKey key = KeyOf(bytes);
//   std::shared_ptr<const std::string> body = json.Find(key);
//   if (!body) json.Keep(key, body = std::make_shared<const std::string>(Render(bytes)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

namespace stage_wall::render_cache {

struct BytesKey {
  std::uint64_t high = 0, low = 0;
  std::size_t size = 0;
  bool operator==(const BytesKey&) const = default;
};

BytesKey KeyOf(std::string_view bytes);
// The key of the bytes of `pieces` one after another, as if joined.
BytesKey KeyOf(std::span<const std::string_view> pieces);

template <class T>
class RenderCache {
 public:
  RenderCache() = default;
  RenderCache(const RenderCache&) = delete;
  RenderCache& operator=(const RenderCache&) = delete;

  // The rendering kept for the bytes of `key`, or null.
  std::shared_ptr<const T> Find(const BytesKey& key) const {
    std::lock_guard lock(mu_);
    return kept_ != nullptr && key_ == key ? kept_ : nullptr;
  }

  // Keeps `rendering` for the bytes of `key` in place of what was kept.
  void Keep(const BytesKey& key, std::shared_ptr<const T> rendering) {
    std::lock_guard lock(mu_);
    key_ = key;
    kept_.swap(rendering);  // the one replaced leaves with `rendering`, after the lock
  }

  // Forgets what was kept (the bytes changed into something that renders nothing).
  void Clear() {
    std::shared_ptr<const T> dropped;
    std::lock_guard lock(mu_);
    kept_.swap(dropped);
  }

 private:
  mutable std::mutex mu_;
  BytesKey key_;                   // guarded by mu_
  std::shared_ptr<const T> kept_;  // guarded by mu_
};

}  // namespace stage_wall::render_cache
