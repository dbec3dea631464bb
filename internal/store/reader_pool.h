// Parsers and read buffers kept between reads of the schedule file.
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>

namespace stage_wall::store {

// A parser holds about ten bytes per byte of the document it last read.
inline constexpr size_t kKeptBufferCapacity = 4 << 20;

// A parser and the buffers of a read: the file's bytes, and the texts of it that hold escapes,
// decoded (the tree's parser holds no memory until a file needs the full reading).
struct Reader {
  simdjson::dom::parser parser;
  std::string bytes;
  std::string texts;
};

// A reader for the length of one read, taken from the pool and given back when the lease ends.
// The pool keeps as many readers as there are cores: reads beyond that run on fresh ones that are
// freed afterwards, so what stays allocated follows the CPU, not how many threads have ever read
// or how many reads a burst ran at once. One grown by an unusually large file is not kept either.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Reader& reader() { return *reader_; }

 private:
  std::unique_ptr<Reader> reader_;
};

}  // namespace stage_wall::store
