#include "internal/services/schedule_storage/service.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/strings/str_format.h"
#include "internal/logging/log.h"
#include "internal/text/json.h"
#include "internal/text/quote.h"
#include "internal/text/utf8.h"

namespace stage_wall::schedule_storage {
namespace {

using models::Day;
using models::DayPerformance;
using models::Number;
namespace dom = simdjson::dom;

// Each byte that is not part of well-formed UTF-8 becomes U+FFFD. The result keeps
// SIMDJSON_PADDING spare bytes of capacity for the parser.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2 + simdjson::SIMDJSON_PADDING);
  text::AppendReplacingInvalidUtf8(out, s);
  out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Encoding

void AppendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

void AppendWellFormedString(std::string& out, std::string_view s) {
  text::AppendWellFormedJsonString<text::JsonPolicy::kFile>(out, s);
}

template <void (*AppendText)(std::string&, std::string_view)>
void AppendPerformance(std::string& out, const DayPerformance& p) {
  out.append("{\"time_collection\":");
  AppendText(out, p.TimeCollection);
  out.append(",\"time_start\":");
  AppendText(out, p.TimeStart);
  out.append(",\"place\":");
  AppendText(out, p.Place);
  out.append(",\"name\":");
  AppendText(out, p.Name);
  out.append(",\"numbers\":[");
  for (size_t i = 0; i < p.Numbers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    AppendText(out, p.Numbers[i].Name);
    out.push_back('}');
  }
  out.append("],\"costumes\":");
  AppendText(out, p.Costumes);
  out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Decoding

// The field a member's key selects: an exact match first, then one equal but for letter case.
// The names of one object differ in length, so the exact match needs one comparison at most, of a
// length known when compiling.
template <size_t N, size_t... I>
int ExactKey(std::string_view key, const std::array<std::string_view, N>& names,
             std::index_sequence<I...>) {
  int found = -1;
  (void)((key.size() == names[I].size() &&
          std::memcmp(key.data(), names[I].data(), names[I].size()) == 0 &&
          (found = static_cast<int>(I), true)) ||
         ...);
  return found;
}

template <size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  if (int exact = ExactKey(key, names, std::make_index_sequence<N>()); exact >= 0) return exact;
  for (size_t i = 0; i < N; ++i) {
    if (text::FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

template <size_t N>
constexpr bool LengthsDiffer(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i].size() == names[j].size()) return false;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 2> kDayKeys = {"date", "performances"};
enum DayKey { kDate, kPerformances };
constexpr std::array<std::string_view, 6> kPerformanceKeys = {
    "time_collection", "time_start", "place", "name", "numbers", "costumes"};
enum PerformanceKey { kTimeCollection, kTimeStart, kPlace, kName, kNumbers, kCostumes };
constexpr std::array<std::string_view, 1> kNumberKeys = {"name"};
static_assert(LengthsDiffer(kDayKeys) && LengthsDiffer(kPerformanceKeys));

std::string_view TypeName(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "a number";
  }
}

// Where in the file a value sits, for error messages; built only when one is reported.
struct Where {
  static constexpr size_t kNone = SIZE_MAX;
  size_t day = kNone, performance = kNone, number = kNone;

  // "day 2, performance 1: ", or "" at the top level.
  std::string Prefix() const {
    std::string s;
    for (auto [name, index] : {std::pair{"day", day}, std::pair{"performance", performance},
                               std::pair{"number", number}}) {
      if (index == kNone) break;
      absl::StrAppendFormat(&s, "%s%s %d", s.empty() ? "" : ", ", name, index + 1);
    }
    if (!s.empty()) s.append(": ");
    return s;
  }
};

absl::Status WrongType(const Where& where, std::string_view key, dom::element e,
                       std::string_view want) {
  return absl::InvalidArgumentError(absl::StrFormat("schedule file: %s\"%s\" is %s, want %s",
                                                    where.Prefix(), key, TypeName(e), want));
}

// A text member; null leaves the field as it is. The text stays in the parser until the record
// that holds it is built.
absl::Status ReadText(dom::element e, std::string_view& field, const Where& where,
                      std::string_view key) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    field = s;
    return absl::OkStatus();
  }
  if (e.is_null()) return absl::OkStatus();
  return WrongType(where, key, e, "a string");
}

// Array elements: null ones are skipped (a hand-edited file may hold them), anything else but an
// object fails.
template <typename Fn>
absl::Status ForEachObject(dom::array array, const Where& where, std::string_view what, Fn fn) {
  size_t index = 0;
  for (dom::element e : array) {
    const size_t at = index++;
    dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      if (e.is_null()) continue;
      return absl::InvalidArgumentError(
          absl::StrFormat("schedule file: %s%s %d is %s, want an object", where.Prefix(), what,
                          at + 1, TypeName(e)));
    }
    if (absl::Status s = fn(object, at); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status ReadNumbers(dom::array array, std::vector<Number>& numbers, Where where) {
  numbers.clear();
  numbers.reserve(array.size());
  return ForEachObject(array, where, "number", [&](dom::object object, size_t index) {
    where.number = index;
    std::string_view name;
    for (dom::key_value_pair member : object) {
      if (MatchKey(member.key, kNumberKeys) == 0) {
        if (absl::Status s = ReadText(member.value, name, where, "name"); !s.ok()) return s;
      }
    }
    numbers.push_back(Number{std::string(name)});
    return absl::OkStatus();
  });
}

// Appends the performance to `list`, each text allocated once at its size.
absl::Status ReadPerformance(dom::object object, std::vector<DayPerformance>& list,
                             const Where& where) {
  std::array<std::string_view, kPerformanceKeys.size()> texts;  // by PerformanceKey
  std::vector<Number> numbers;
  for (dom::key_value_pair member : object) {
    const int key = MatchKey(member.key, kPerformanceKeys);
    if (key < 0) continue;
    if (key == kNumbers) {
      if (member.value.is_null()) {
        numbers.clear();
        continue;
      }
      dom::array array;
      if (member.value.get_array().get(array) != simdjson::SUCCESS) {
        return WrongType(where, "numbers", member.value, "an array");
      }
      if (absl::Status s = ReadNumbers(array, numbers, where); !s.ok()) return s;
      continue;
    }
    if (absl::Status s = ReadText(member.value, texts[key], where, kPerformanceKeys[key]);
        !s.ok()) {
      return s;
    }
  }
  list.push_back(DayPerformance{
      .TimeCollection = std::string(texts[kTimeCollection]),
      .TimeStart = std::string(texts[kTimeStart]),
      .Place = std::string(texts[kPlace]),
      .Name = std::string(texts[kName]),
      .Numbers = std::move(numbers),
      .Costumes = std::string(texts[kCostumes]),
  });
  return absl::OkStatus();
}

absl::Status ReadDay(dom::object object, Day& day, Where where) {
  for (dom::key_value_pair member : object) {
    switch (MatchKey(member.key, kDayKeys)) {
      case kDate: {
        if (member.value.is_null()) continue;
        std::string_view text;
        if (member.value.get_string().get(text) != simdjson::SUCCESS) {
          return WrongType(where, "date", member.value, "a string");
        }
        absl::StatusOr<models::DateTime> date = models::ParseRFC3339(text);
        if (!date.ok()) {
          return absl::InvalidArgumentError(
              absl::StrFormat("schedule file: %s%s", where.Prefix(), date.status().message()));
        }
        day.Date = *date;
        continue;
      }
      case kPerformances: {
        if (member.value.is_null()) {
          day.Performances.reset();
          continue;
        }
        dom::array array;
        if (member.value.get_array().get(array) != simdjson::SUCCESS) {
          return WrongType(where, "performances", member.value, "an array");
        }
        std::vector<DayPerformance>& list = day.Performances.emplace();
        list.reserve(array.size());
        absl::Status s =
            ForEachObject(array, where, "performance", [&](dom::object p, size_t index) {
              where.performance = index;
              return ReadPerformance(p, list, where);
            });
        if (!s.ok()) return s;
        where.performance = Where::kNone;
        continue;
      }
      default:
        continue;
    }
  }
  return absl::OkStatus();
}

// A parser holds about ten bytes per byte of the document it last read.
constexpr size_t kKeptBufferCapacity = 4 << 20;

// A parser and a file buffer, kept between reads. The pool keeps as many as there are cores:
// reads beyond that run on fresh ones that are freed afterwards, so what stays allocated follows
// the CPU, not how many threads have ever read or how many reads a burst ran at once. One grown
// by an unusually large file is not kept either.
struct Reader {
  dom::parser parser;
  std::string bytes;
};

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
    return std::make_unique<Reader>();
  }

  void Give(std::unique_ptr<Reader> reader) {
    if (reader->parser.capacity() > kKeptBufferCapacity ||
        reader->bytes.capacity() > kKeptBufferCapacity) {
      return;
    }
    std::lock_guard lock(mu_);
    if (free_.size() < kept_) free_.push_back(std::move(reader));
  }

 private:
  const size_t kept_ = std::max(2u, std::thread::hardware_concurrency());
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> free_;
};

ReaderPool& Readers() {
  static ReaderPool* pool = new ReaderPool;  // never destroyed: reads may run during exit
  return *pool;
}

// Returns the reader to the pool when the read is over.
struct Lease {
  std::unique_ptr<Reader> reader = Readers().Take();
  ~Lease() { Readers().Give(std::move(reader)); }
};

// `bytes` must have SIMDJSON_PADDING spare bytes of capacity.
absl::StatusOr<std::vector<Day>> Decode(dom::parser& parser, std::string& bytes) {
  std::vector<Day> days;
  absl::Status status = [&]() -> absl::Status {
    dom::element root;
    simdjson::error_code err = parser.parse(bytes).get(root);
    // The parser checks the encoding itself; only a file that fails it pays for the repair.
    if (err == simdjson::UTF8_ERROR) {
      bytes = ReplaceInvalidUtf8(bytes);
      err = parser.parse(bytes).get(root);
    }
    if (err != simdjson::SUCCESS) {
      return absl::InvalidArgumentError(
          absl::StrFormat("schedule file: invalid JSON: %s", simdjson::error_message(err)));
    }
    if (root.is_null()) return absl::OkStatus();
    dom::array array;
    if (root.get_array().get(array) != simdjson::SUCCESS) {
      return absl::InvalidArgumentError(
          absl::StrFormat("schedule file: the top level is %s, want an array", TypeName(root)));
    }
    days.reserve(array.size());
    return ForEachObject(array, Where{}, "day", [&](dom::object object, size_t index) {
      return ReadDay(object, days.emplace_back(), Where{.day = index});
    });
  }();
  if (!status.ok()) return status;
  return days;
}

// Reads the whole file, leaving SIMDJSON_PADDING spare bytes of capacity.
bool ReadWholeFile(const std::string& path, std::string& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const size_t hint = regular ? static_cast<size_t>(st.st_size) : 4096;
  // Room for more than the file holds: a regular file read short of the buffer has been read to
  // its end (saves are renames, so a file never grows under a reader), which saves the system
  // call that would report the end. Anything else is read until a read returns nothing.
  buf.resize(hint + simdjson::SIMDJSON_PADDING);
  size_t size = 0;
  for (;;) {
    if (size == buf.size()) buf.resize(buf.size() * 2);
    const size_t want = buf.size() - size;
    ssize_t n = ::read(fd, buf.data() + size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (regular && size >= hint && static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  buf.resize(size);
  buf.reserve(size + simdjson::SIMDJSON_PADDING);
  return true;
}

absl::Status Errno(std::string_view op, std::string_view path) {
  return absl::ErrnoToStatus(errno, absl::StrFormat("%s %s", op, path));
}

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a reader opens either
// the old file or the new one, whole. A new file gets 0777 less the umask; a file being replaced
// passes its permission bits on. On failure `path` is untouched and the new file is removed.
// Saves of one path never overlap (the import task is the only writer, and a second process cannot
// start beside the first), so the new file has one fixed name: a save cut off by a crash leaves at
// most that one file behind, and the next save replaces it.
absl::Status ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover of a crashed save, if any: start from a fresh file
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) return Errno("open", tmp);
  auto fail = [&](std::string_view op) {
    absl::Status status = Errno(op, tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return status;
  };

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail("chmod");
  }
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    absl::Status status = Errno("rename", absl::StrFormat("%s %s", tmp, path));
    ::unlink(tmp.c_str());
    return status;
  }

  // Make the rename itself durable. It has taken effect for every reader already, so a failure
  // here is not reported as a failed save.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return absl::OkStatus();
}

}  // namespace

namespace {

template <void (*AppendText)(std::string&, std::string_view)>
absl::Status Encode(const std::vector<Day>& days, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& day = days[i];
    if (i > 0) out.push_back(',');
    out.append("{\"date\":\"");
    if (absl::Status s = models::AppendRFC3339(day.Date, out); !s.ok()) return s;
    out.append("\",\"performances\":");
    if (!day.Performances) {
      out.append("null");
    } else {
      out.push_back('[');
      for (size_t j = 0; j < day.Performances->size(); ++j) {
        if (j > 0) out.push_back(',');
        AppendPerformance<AppendText>(out, (*day.Performances)[j]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back(']');
  return absl::OkStatus();
}

}  // namespace

absl::Status EncodeSchedule(const std::vector<Day>& days, std::string& out) {
  const size_t start = out.size();
  if (absl::Status s = Encode<AppendWellFormedString>(days, out); !s.ok()) {
    out.resize(start);
    return s;
  }
  // The markup is ASCII, so the document is well-formed UTF-8 exactly when every text is. When
  // one is not, the careful encoder writes its invalid bytes as \ufffd.
  if (!text::IsValidUtf8(std::string_view(out).substr(start))) {
    out.resize(start);
    (void)Encode<AppendString>(days, out);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Day>> DecodeSchedule(std::string_view bytes) {
  Lease lease;
  std::string& copy = lease.reader->bytes;
  copy.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(bytes);
  return Decode(lease.reader->parser, copy);
}

absl::Status ScheduleStorage::SaveSchedule(const std::vector<Day>& days) const {
  // Kept per thread like the read buffer: saves come from one task, one at a time.
  thread_local std::string bytes;
  struct Release {
    ~Release() {
      if (bytes.capacity() > kKeptBufferCapacity) std::string().swap(bytes);
    }
  } release;
  bytes.clear();
  if (absl::Status s = EncodeSchedule(days, bytes); !s.ok()) return s;
  if (absl::Status s = ReplaceFile(filepath_, bytes); !s.ok()) return s;
  logging::Printf("save story to: %s", filepath_);
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Day>> ScheduleStorage::GetSchedule() const {
  Lease lease;
  if (!ReadWholeFile(filepath_, lease.reader->bytes)) {
    return absl::NotFoundError(absl::StrFormat("story file %s not found", filepath_));
  }
  logging::Printf("load story from: %s", filepath_);
  return Decode(lease.reader->parser, lease.reader->bytes);
}

std::shared_ptr<ScheduleStorage> NewScheduleStorage(std::string filepath) {
  return std::make_shared<ScheduleStorage>(std::move(filepath));
}

}  // namespace stage_wall::schedule_storage
