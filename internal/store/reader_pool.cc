/*
 * Keeps idle readers in a list behind a mutex, so that later reads reuse their buffers. A lease
 * takes one when it is made and gives it back when destroyed; between the two the reader belongs
 * to that lease alone.
 */
#include "internal/store/reader_pool.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/service.h"

namespace stage_wall::store {
namespace {

class ReaderPool {
 public:
  std::unique_ptr<Reader> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Reader> reader = std::move(free_.back());
        free_.pop_back();
        return reader;
      }
    }
    // Nothing idle: allocate after the lock is released.
    return std::make_unique<Reader>();
  }

  void Give(std::unique_ptr<Reader> reader) {
    if (reader->parser.capacity() > kKeptBufferCapacity ||
        reader->bytes.capacity() > kKeptBufferCapacity ||
        reader->texts.capacity() > kKeptBufferCapacity) {
      return;
    }
    std::lock_guard lock(mu_);
    // When the list is full the reader stays in the parameter and is freed with it.
    if (free_.size() < kept_) free_.push_back(std::move(reader));
  }

  std::size_t Clear() {
    // Declared outside the locked block, so that counting and freeing hold up no other thread.
    std::vector<std::unique_ptr<Reader>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(free_);
    }
    std::size_t bytes = 0;
    for (const auto& reader : dropped) {
      bytes += reader->parser.capacity() + reader->bytes.capacity() + reader->texts.capacity();
    }
    return bytes;
  }

 private:
  // hardware_concurrency() may return 0 when the number is unknown.
  const size_t kept_ = std::max(2u, std::thread::hardware_concurrency());
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> free_;
};

ReaderPool& Readers() {
  static ReaderPool* pool = new ReaderPool;  // never destroyed: reads may run during exit
  return *pool;
}

}  // namespace

Lease::Lease() : reader_(Readers().Take()) {}

Lease::~Lease() { Readers().Give(std::move(reader_)); }

std::size_t ReleaseKeptReaders() { return Readers().Clear(); }

}  // namespace stage_wall::store
