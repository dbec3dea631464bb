// The import under faults of its surroundings: a misbehaving spreadsheet service, a schedule
// directory that goes away or turns read-only, a write cut short by a file-size limit. Each runs
// the real downloader, store and import loop in the import harness on a short rhythm; the rhythm
// of the cycles against a misbehaving service is checked on the same import run in this process
// on a test clock.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "internal/clock/clock.h"
#include "internal/dates/parser.h"
#include "internal/importer/service.h"
#include "internal/sheet/parser.h"
#include "internal/status/status.h"
#include "internal/store/service.h"
#include "tests/faults/harness.h"
#include "tests/faults/sheets.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"
#include "tests/support/settings.h"

namespace stage_wall::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Child;
using support::FakeSheets;
using support::ReadFile;
using Clock = std::chrono::steady_clock;

const std::string kParseError = "Error parse schedule: " + std::string(support::kSheetURL);

// ---------------------------------------------------------------------------------------------
// The spreadsheet service misbehaving

// The ways the fake service misbehaves, and what a cycle against each of them reports.
struct Misbehaviour {
  const char* name;
  const char* mode;
  int requests_per_cycle;  // a redirect hop is a request of its own
  bool slow;               // ends only when the idle bound is hit
  // The inner fault the cycle reports, with {url} for the export address (idle bound 1 s, body
  // cap 1 MiB).
  const char* reason;
};
const Misbehaviour kMisbehaviours[] = {
    {"no answer", "hang", 1, true, "Get \"{url}\": no data received for 1s"},
    {"stalls mid-body", "stall-40", 1, true, "Get \"{url}\": no data received for 1s"},
    {"connection reset", "reset", 1, false,
     "Get \"{url}\": Recv failure: Connection reset by peer"},
    {"redirect loop", "loop", 11, false, "Get \"{url}\": Maximum (10) redirects followed"},
    {"429", "status-429", 1, false, "Ошибка: статус код 429 (убедитесь, что таблица публичная)"},
    {"500", "status-500", 1, false, "Ошибка: статус код 500 (убедитесь, что таблица публичная)"},
    {"endless body", "endless", 1, false, "the response body exceeds 1048576 bytes"},
};

// The export requests `sheets` has counted, once they are `n` or more (or after a limit that
// only a hung service reaches): the service counts a request it never answers when it reads it,
// which may be a moment after the client gave up.
int RequestsOnceAtLeast(const FakeSheets& sheets, int n) {
  const Clock::time_point give_up = Clock::now() + 20s;
  int got = sheets.Requests();
  for (; got < n && Clock::now() < give_up; got = sheets.Requests()) {
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// A service and directory of its own for each misbehaviour, the old schedule in its file.
class SheetFaultTest : public support::ScratchDirTest {
 protected:
  struct Service {
    const Misbehaviour& how;
    std::unique_ptr<FakeSheets> sheets;
    fs::path file;
  };

  void SetUp() override {
    support::ScratchDirTest::SetUp();
    for (const Misbehaviour& m : kMisbehaviours) {
      const fs::path dir = dir_ / std::to_string(services_.size());
      fs::create_directories(dir / "data");
      Service& s = services_.emplace_back(
          Service{m, std::make_unique<FakeSheets>(dir, std::vector<std::string>{old_.csv}),
                  dir / "data" / "schedule.json"});
      ASSERT_TRUE(s.sheets->ok());
      s.sheets->SetMode(m.mode);
      support::WriteFileAtomically(s.file, old_.file);
    }
  }

  const Sheet old_ = MakeSheet("old", 12);
  std::vector<Service> services_;
};

TEST_F(SheetFaultTest, EachCycleFailsWithTheLinkAndStoresNothing) {
  constexpr size_t kCycles = 3;
  // Every harness at once, on a short rhythm; the log lines, the file and the requests tell what
  // the cycles did, whenever they ran.
  std::vector<std::unique_ptr<Child>> harnesses;
  for (const Service& s : services_) {
    harnesses.push_back(StartHarness(
        s.sheets->origin(), s.file,
        {"period_ms=250", "connect_ms=1000", "idle_ms=1000", "total_ms=2000", "max_body=1048576"}));
  }
  for (size_t i = 0; i < services_.size(); ++i) {
    const Service& s = services_[i];
    Child& harness = *harnesses[i];
    SCOPED_TRACE(s.how.name);
    // A limit for a harness that stops cycling, not a measure of the cycles.
    ASSERT_TRUE(harness.WaitForCount(kParseError, kCycles, 60s)) << harness.err();
    ASSERT_TRUE(harness.running());
    harness.Kill(SIGKILL);
    const int cycles = static_cast<int>(harness.Count(kParseError));
    const int requests = RequestsOnceAtLeast(*s.sheets, cycles * s.how.requests_per_cycle);

    // One line per cycle, the link and nothing else; nothing stored, nothing left beside it.
    for (const std::string& m : harness.Messages()) EXPECT_EQ(m, kParseError);
    EXPECT_EQ(ReadFile(s.file), old_.file);
    EXPECT_EQ(OtherFiles(s.file.parent_path(), "schedule.json"), std::vector<std::string>{});
    // One download per cycle, no retries within one (the next cycle may have begun since).
    EXPECT_GE(requests, cycles * s.how.requests_per_cycle);
    EXPECT_LE(requests, (cycles + 1) * s.how.requests_per_cycle);
    std::cout << "[ cycles   ] " << s.how.name << ": " << cycles << " failed cycles, " << requests
              << " requests\n";
  }
}

// Time for the import loop that only the test moves. A wait of the loop ends at once, with the
// clock set to the deadline it waits for; a download runs for real while the clock stands still
// and then moves it on by as long as its cycle is taken to last. Once `cycles` downloads have
// ended, the loop is held where it next asks for a tick or a download, until it is stopped.
class SteppedClock final : public clock::Clock {
 public:
  using time_point = clock::TimePoint;
  struct Cycle {
    time_point begin{}, end{};
    std::string reason{};  // the inner fault the download reported
    int requests = 0;      // export requests the service had counted by its end
  };

  explicit SteppedClock(size_t cycles) : cycles_(cycles) {}

  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  absl::Time WallNow() override { return absl::UnixEpoch() + absl::FromChrono(Now() - kStart); }

  void WaitUntil(const std::stop_token& ctx, time_point deadline) override {
    std::unique_lock lock(mu_);
    waits_.push_back(deadline);
    if (!Hold(lock, ctx)) now_ = std::max(now_, deadline);
  }

  // The import loop sets no timers.
  std::unique_ptr<clock::Timer> NewTimer(const boost::asio::any_io_executor& executor) override {
    ADD_FAILURE() << "a timer on the import's clock";
    return clock::RealClock().NewTimer(executor);
  }

  // A download is to begin; false once the loop has been held and stopped instead.
  bool Begin(const std::stop_token& ctx) {
    std::unique_lock lock(mu_);
    if (Hold(lock, ctx)) return false;
    cycles_seen_.push_back({.begin = now_});
    return true;
  }

  // The download begun last has ended, its cycle taking `lasted`.
  void End(clock::Duration lasted, std::string reason, int requests) {
    std::lock_guard lock(mu_);
    now_ += lasted;
    Cycle& c = cycles_seen_.back();
    c.end = now_;
    c.reason = std::move(reason);
    c.requests = requests;
  }

  // Whether the loop is held within `limit` (a bound on a hung loop, not a measure of it).
  bool AwaitHeld(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }

  // Read once the loop has ended.
  time_point start() const { return kStart; }
  const std::vector<time_point>& waits() const { return waits_; }
  const std::vector<Cycle>& cycles() const { return cycles_seen_; }

 private:
  static constexpr time_point kStart = time_point(std::chrono::hours(1));

  // Once the cycles have ended, blocks until `ctx` is stopped, and returns true.
  bool Hold(std::unique_lock<std::mutex>& lock, const std::stop_token& ctx) {
    if (cycles_seen_.size() < cycles_) return false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, ctx, [] { return false; });
    return true;
  }

  const size_t cycles_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = kStart;
  std::vector<time_point> waits_;
  std::vector<Cycle> cycles_seen_;
  bool held_ = false;
};

// The real downloader, each download one cycle on the stepped clock: a slow cycle lasts as long
// there as the bound that ends it, any other no time at all.
class SteppedDownload final : public sheet::IDataParser {
 public:
  SteppedDownload(std::unique_ptr<sheet::IDataParser> real, SteppedClock& clock,
                  const FakeSheets& sheets, Clock::duration lasts, int requests_per_cycle)
      : real_(std::move(real)),
        clock_(clock),
        sheets_(sheets),
        lasts_(lasts),
        requests_per_cycle_(requests_per_cycle) {}

  absl::Status Parse(std::stop_token ctx, std::string_view url, const sheet::Rows& rows) override {
    if (!clock_.Begin(ctx)) return absl::CancelledError("stopped");
    absl::Status s = real_->Parse(ctx, url, rows);
    ++downloads_;
    clock_.End(lasts_, sheet::ReasonOf(s),
               RequestsOnceAtLeast(sheets_, downloads_ * requests_per_cycle_));
    return s;
  }

 private:
  const std::unique_ptr<sheet::IDataParser> real_;
  SteppedClock& clock_;
  const FakeSheets& sheets_;
  const Clock::duration lasts_;
  const int requests_per_cycle_;
  int downloads_ = 0;
};

TEST_F(SheetFaultTest, EachCycleEndsWithinTheBoundsOnTheRhythm) {
  // A period below the idle bound, so that a slow cycle spans ticks. The idle bound is set only
  // where the service goes silent, and no other time bound is within reach: however loaded the
  // machine, the bound that ends a cycle is the one its case names.
  constexpr auto kPeriod = 300ms, kIdle = 1000ms;
  constexpr size_t kCycles = 3;
  auto limits = [&](bool slow) {
    return sheet::DownloadLimits{.connect_timeout = absl::Seconds(60),
                                 .idle_timeout = slow ? absl::FromChrono(kIdle) : absl::Seconds(60),
                                 .total_timeout = absl::Seconds(120),
                                 .max_body_bytes = 1 << 20};
  };

  // The real downloader, date parser, store and loop of each service, all at once.
  struct Run {
    std::shared_ptr<SteppedClock> clock;
    std::shared_ptr<status::ImportStatus> status = status::NewImportStatus();
    std::unique_ptr<importer::ScheduleParser> import;
    std::jthread loop;  // ends before what it uses
    status::ImportStatus::Snapshot seen;
  };
  std::vector<Run> runs(services_.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const Service& s = services_[i];
    Run& run = runs[i];
    run.clock = std::make_shared<SteppedClock>(kCycles);
    run.import = importer::NewScheduleParser(
        std::make_unique<SteppedDownload>(
            sheet::NewGoogleTableScheduleParser(s.sheets->origin(), limits(s.how.slow)), *run.clock,
            *s.sheets, s.how.slow ? Clock::duration(kIdle) : Clock::duration(0),
            s.how.requests_per_cycle),
        dates::NewDateParser(), store::NewScheduleStorage(s.file.string()),
        std::string(support::kSheetURL), kPeriod, run.status, *run.clock);
  }
  for (Run& run : runs) {
    run.loop =
        std::jthread([&import = *run.import](const std::stop_token& ctx) { import.Run(ctx); });
  }
  // Held after its cycles, a loop has recorded them all, and nothing else yet.
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(runs[i].clock->AwaitHeld(60s)) << services_[i].how.name;
    runs[i].seen = runs[i].status->Get();
  }
  for (Run& run : runs) {
    run.loop.request_stop();
    run.loop.join();
  }

  for (size_t i = 0; i < runs.size(); ++i) {
    const Service& s = services_[i];
    const Run& run = runs[i];
    SCOPED_TRACE(s.how.name);
    const SteppedClock& clock = *run.clock;
    const std::vector<SteppedClock::Cycle>& cycles = clock.cycles();
    ASSERT_EQ(cycles.size(), kCycles);
    const std::string reason = absl::StrReplaceAll(
        s.how.reason,
        {{"{url}", sheet::ExportURL(s.sheets->origin(), *sheet::FindSheetID(support::kSheetURL))}});

    // Each cycle ends within the download bounds: by the idle bound when the service goes
    // silent, else at once by its own fault. One download (one redirect chain) per cycle, no
    // retries.
    for (size_t k = 0; k < kCycles; ++k) {
      EXPECT_EQ(cycles[k].reason, reason) << "cycle " << k;
      EXPECT_EQ(cycles[k].requests, static_cast<int>(k + 1) * s.how.requests_per_cycle)
          << "cycle " << k;
    }
    EXPECT_EQ(run.seen.cycles_failed, kCycles);
    EXPECT_EQ(run.seen.consecutive_failures, kCycles);
    EXPECT_EQ(run.seen.cycles_ok, 0u);
    ASSERT_TRUE(run.seen.last_failure);
    EXPECT_EQ(run.seen.last_failure->stage, status::Stage::kParse);
    EXPECT_EQ(run.seen.last_failure->reason, reason);

    // Times on the test clock in milliseconds since start, for readable failures.
    auto ms = [&](Clock::time_point t) -> int64_t {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - clock.start()).count();
    };
    const int64_t period = std::chrono::milliseconds(kPeriod).count();
    // The first cycle starts one period after start, and the next one on the next tick: at once
    // after a slow cycle, one period after a fast one (not sooner: the loop keeps its rhythm).
    EXPECT_EQ(ms(cycles[0].begin), period);
    for (size_t k = 1; k < kCycles; ++k) {
      EXPECT_EQ(ms(cycles[k].begin),
                s.how.slow ? ms(cycles[k - 1].end) : ms(cycles[k - 1].begin) + period)
          << "cycle " << k;
    }
    // A wait for each tick after a fast cycle, up to the one it is held in; none after a slow one.
    std::vector<int64_t> waits, want_waits = {period};
    for (Clock::time_point t : clock.waits()) waits.push_back(ms(t));
    for (size_t k = 1; !s.how.slow && k <= kCycles; ++k) {
      want_waits.push_back(want_waits.back() + period);
    }
    EXPECT_EQ(waits, want_waits);

    std::cout << "[ cycles   ] " << s.how.name << ": " << reason << "; begun at";
    for (const SteppedClock::Cycle& c : cycles) std::cout << " " << ms(c.begin);
    std::cout << " ms on the test clock\n";
  }
}

// ---------------------------------------------------------------------------------------------
// The schedule directory taken away

using FaultTest = support::ScratchDirTest;

// A way to take the schedule directory away and to give it back.
struct Obstruction {
  std::string name;
  std::function<void()> take, restore;
  std::string reason;  // the system's text for the failed save
  bool keeps_serving;  // GetDays still reads the last saved file meanwhile
};

// Runs the harness on `file` against sheet A until it saved, takes the directory away, checks
// that each cycle fails with the store's message while the process runs on and GetDays answers as
// the obstruction allows, gives the directory back, and checks that the next cycle saves sheet B.
void CheckSavesFailAndRecover(const fs::path& dir, const fs::path& file, const Obstruction& o) {
  const Sheet a = MakeSheet("A", 30), b = MakeSheet("B", 45);
  FakeSheets sheets(dir, {a.csv});
  ASSERT_TRUE(sheets.ok());
  auto h = StartHarness(sheets.origin(), file, {"period_ms=100", "grpc=1"});
  const int port = HarnessPort(*h);
  ASSERT_NE(port, 0) << h->err();
  const std::string saved = "save story to: " + file.string() + "\n";
  ASSERT_TRUE(h->WaitFor(saved, 20s)) << h->err();
  gulls::stage_wall::GetDaysRsp reply;
  std::string why;
  ASSERT_TRUE(GetDays(port, reply).ok());
  EXPECT_TRUE(SameReply(reply, Reply(a.days), why)) << why;

  o.take();
  // A save under way may still end well; from the first failure on, none may.
  ASSERT_TRUE(h->WaitFor("Error save err: ", 10s)) << h->err();
  sheets.SetSheet(b.csv);
  const size_t saves = h->Count(saved), errors = h->Count("Error save err: ");
  ASSERT_TRUE(h->WaitForCount("Error save err: ", errors + 3, 10s)) << h->err();
  EXPECT_EQ(h->Count(saved), saves);
  EXPECT_TRUE(h->running());
  grpc::Status status = GetDays(port, reply);
  if (o.keeps_serving) {
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(SameReply(reply, Reply(a.days), why)) << why;
    EXPECT_EQ(ReadFile(file), a.file);
  } else {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "story file " + file.string() + " not found");
  }
  // The store's message: the failed open of the new file, or the rename of one that was opened
  // before the directory went.
  for (const std::string& m : h->Messages()) {
    if (m.starts_with("Error save err: ")) {
      EXPECT_TRUE(IsSaveError(m, "open", file.string(), o.reason) ||
                  IsSaveError(m, "rename", file.string(), o.reason))
          << m;
    }
  }

  o.restore();
  ASSERT_TRUE(h->WaitForCount(saved, saves + 1, 5s)) << h->err();
  ASSERT_TRUE(GetDays(port, reply).ok());
  EXPECT_TRUE(SameReply(reply, Reply(b.days), why)) << why;
  EXPECT_EQ(ReadFile(file), b.file);
  // No stray file once saves have stopped: a sheet that fails to decode stops them, and the cycle
  // that logs the first failure runs after the last save has ended.
  const size_t parse_errors = h->Count("Error parse schedule: ");
  sheets.SetSheet("\"unterminated");
  ASSERT_TRUE(h->WaitForCount("Error parse schedule: ", parse_errors + 1, 5s)) << h->err();
  EXPECT_EQ(OtherFiles(file.parent_path(), "schedule.json"), std::vector<std::string>{});
}

// Swaps two directory entries in one step, so that the path is never missing in between.
void Exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

TEST_F(FaultTest, RegularFileWhereTheDirectoryWas) {
  const fs::path sched = dir_ / "sched", file = dir_ / "sched.file";
  fs::create_directories(sched);
  support::WriteFileAtomically(file, "not a directory\n");
  CheckSavesFailAndRecover(dir_, sched / "schedule.json",
                           {.name = "file in the way",
                            .take = [&] { Exchange(sched, file); },
                            .restore = [&] { Exchange(sched, file); },
                            .reason = std::strerror(ENOTDIR),
                            .keeps_serving = false});
}

// Whether a new entry can be made in `dir`; `err` gets the reason when not.
bool CanCreateIn(const fs::path& dir, int& err) {
  int fd = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  err = errno;
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(dir / "probe");
  return true;
}

// Sets or clears the immutable attribute of `dir` (which binds root too); false where the file
// system or the process's capabilities do not allow it.
bool SetImmutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(FaultTest, ReadOnlyDirectory) {
  const fs::path sched = dir_ / "sched";
  fs::create_directories(sched);
  // Permission bits bind everyone but root; root needs the immutable attribute or a read-only
  // mount. Each is tried, and undone, until one keeps a new file out.
  struct Way {
    const char* name;
    std::function<bool()> take;
    std::function<void()> restore;
  };
  const Way kWays[] = {
      {"permission bits",
       [&] {
         fs::permissions(sched, fs::perms(0555));
         return true;
       },
       [&] { fs::permissions(sched, fs::perms(0755)); }},
      {"immutable attribute", [&] { return SetImmutable(sched, true); },
       [&] { SetImmutable(sched, false); }},
      {"read-only bind mount",
       [&] {
         if (::mount(sched.c_str(), sched.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         if (::mount(nullptr, sched.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
             0) {
           return true;
         }
         ::umount2(sched.c_str(), 0);
         return false;
       },
       [&] { ::umount2(sched.c_str(), 0); }},
  };
  const Way* way = nullptr;
  int err = 0;
  for (const Way& w : kWays) {
    if (!w.take()) continue;
    if (!CanCreateIn(sched, err)) {
      w.restore();
      way = &w;
      break;
    }
    w.restore();
  }
  if (way == nullptr) {
    GTEST_SKIP() << "no way to make a directory read-only for this process here (it ignores "
                    "permission bits, and neither the immutable attribute nor a bind mount is "
                    "available)";
  }
  SCOPED_TRACE(way->name);
  std::cout << "[ way      ] " << way->name << "\n";
  // Given back whatever happens, so that the directory can be removed.
  struct Undo {
    const Way& way;
    bool taken = false;
    ~Undo() {
      if (taken) way.restore();
    }
  } undo{*way};
  CheckSavesFailAndRecover(dir_, sched / "schedule.json",
                           {.name = way->name,
                            .take =
                                [&] {
                                  ASSERT_TRUE(way->take());
                                  undo.taken = true;
                                },
                            .restore =
                                [&] {
                                  way->restore();
                                  undo.taken = false;
                                },
                            .reason = std::strerror(err),
                            .keeps_serving = true});
}

// ---------------------------------------------------------------------------------------------
// A write cut short

TEST_F(FaultTest, WriteCutShortByTheFileSizeLimitKeepsThePreviousFile) {
  constexpr size_t kLimit = 128 << 10;
  const Sheet old = MakeSheet("old", 20), big = MakeSheet("big", 3000),
              small = MakeSheet("new", 25);
  ASSERT_GT(big.file.size(), 4 * kLimit);
  ASSERT_LT(small.file.size(), kLimit);
  FakeSheets sheets(dir_, {big.csv});
  ASSERT_TRUE(sheets.ok());
  const fs::path file = dir_ / "data" / "schedule.json";
  fs::create_directories(file.parent_path());
  support::WriteFileAtomically(file, old.file);

  auto h = StartHarness(sheets.origin(), file,
                        {"period_ms=100", "fsize_limit=" + std::to_string(kLimit)});
  ASSERT_TRUE(h->WaitForCount("Error save err: ", 2, 10s)) << h->err();
  for (const std::string& m : h->Messages()) {
    EXPECT_TRUE(IsSaveError(m, "write", file.string(), std::strerror(EFBIG))) << m;
  }
  // Nothing left beside it once saves have stopped (one under way has its new file open): a sheet
  // that fails to decode stops them, and the cycle that logs the failure runs after the last save.
  auto stop_saves = [&] {
    const size_t parse_errors = h->Count("Error parse schedule: ");
    sheets.SetSheet("\"unterminated");
    return h->WaitForCount("Error parse schedule: ", parse_errors + 1, 20s);
  };
  ASSERT_TRUE(stop_saves()) << h->err();
  EXPECT_EQ(ReadFile(file), old.file);
  EXPECT_EQ(OtherFiles(file.parent_path(), "schedule.json"), std::vector<std::string>{});

  // Under the limit the same process saves again.
  sheets.SetSheet(small.csv);
  ASSERT_TRUE(h->WaitFor("save story to: " + file.string() + "\n", 5s)) << h->err();
  EXPECT_EQ(ReadFile(file), small.file);
  ASSERT_TRUE(stop_saves()) << h->err();
  EXPECT_EQ(OtherFiles(file.parent_path(), "schedule.json"), std::vector<std::string>{});
}

}  // namespace
}  // namespace stage_wall::faults
