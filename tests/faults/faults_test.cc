// The import under faults of its surroundings: a misbehaving spreadsheet service, a schedule
// directory that goes away or turns read-only, a write cut short by a file-size limit. Each runs
// the real downloader, store and import loop in the import harness on a short rhythm.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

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

using FaultTest = support::ScratchDirTest;

TEST_F(FaultTest, MisbehavingSheetServiceFailsEachCycleWithinTheBounds) {
  // Download bounds of the harness, and its period.
  constexpr auto kTotal = 2000ms, kPeriod = 250ms;
  // A loaded machine (sanitizers, a parallel test run) delays lines this much at most.
  constexpr auto kSlack = 1500ms;
  constexpr size_t kCycles = 3;
  const struct Case {
    const char* name;
    const char* mode;
    int requests_per_cycle;  // a redirect hop is a request of its own
    bool slow;               // fails only when a time bound is hit
  } kCases[] = {
      {"no answer", "hang", 1, true},          {"stalls mid-body", "stall-40", 1, true},
      {"connection reset", "reset", 1, false}, {"redirect loop", "loop", 11, false},
      {"429", "status-429", 1, false},         {"500", "status-500", 1, false},
      {"endless body", "endless", 1, false},
  };
  const Sheet old = MakeSheet("old", 12);

  // All cases at once, each with a service and a harness of its own.
  struct Run {
    std::unique_ptr<FakeSheets> sheets;
    std::unique_ptr<Child> harness;
    fs::path file;
    std::vector<Clock::duration> lines;  // arrival of each failure line, from the start
  };
  std::vector<Run> runs(std::size(kCases));
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    const fs::path dir = dir_ / std::to_string(i);
    fs::create_directories(dir / "data");
    run.sheets = std::make_unique<FakeSheets>(dir, std::vector<std::string>{old.csv});
    ASSERT_TRUE(run.sheets->ok());
    run.sheets->SetMode(kCases[i].mode);
    run.file = dir / "data" / "schedule.json";
    support::WriteFileAtomically(run.file, old.file);
  }
  // The harnesses start together once every service runs, and are watched from then on.
  const Clock::time_point start = Clock::now();
  for (Run& run : runs) {
    run.harness = StartHarness(
        run.sheets->origin(), run.file,
        {"period_ms=" + std::to_string(kPeriod.count()), "connect_ms=1000", "idle_ms=1000",
         "total_ms=" + std::to_string(kTotal.count()), "max_body=1048576"});
  }
  const Clock::time_point deadline = start + kCycles * (kTotal + kPeriod + kSlack);
  for (bool waiting = true; waiting && Clock::now() < deadline;) {
    waiting = false;
    for (Run& run : runs) {
      run.harness->Drain();
      while (run.lines.size() < run.harness->Count(kParseError)) {
        run.lines.push_back(Clock::now() - start);
      }
      waiting |= run.lines.size() < kCycles;
    }
    std::this_thread::sleep_for(10ms);
  }

  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = kCases[i];
    Run& run = runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_GE(run.lines.size(), kCycles) << run.harness->err();
    ASSERT_TRUE(run.harness->running());
    run.harness->Kill(SIGKILL);
    const int cycles = static_cast<int>(run.harness->Count(kParseError));
    const int requests = run.sheets->Requests();

    // One line per cycle, the link and nothing else; nothing stored, nothing left beside it.
    for (const std::string& m : run.harness->Messages()) EXPECT_EQ(m, kParseError);
    EXPECT_EQ(ReadFile(run.file), old.file);
    EXPECT_EQ(OtherFiles(run.file.parent_path(), "schedule.json"), std::vector<std::string>{});
    // One download per cycle, no retries within one (the next cycle may have begun since).
    EXPECT_GE(requests, cycles * c.requests_per_cycle);
    EXPECT_LE(requests, (cycles + 1) * c.requests_per_cycle);

    // The first cycle starts one period after start; each ends within the download bounds, and
    // the next one starts on the next tick: at once after a slow cycle, one period after a fast
    // one (not sooner: the loop keeps its rhythm).
    EXPECT_LE(run.lines[0], kPeriod + kTotal + kSlack);
    for (size_t k = 1; k < run.lines.size(); ++k) {
      const Clock::duration gap = run.lines[k] - run.lines[k - 1];
      EXPECT_LE(gap, (c.slow ? kTotal : kPeriod) + kSlack) << "cycle " << k;
    }
    if (!c.slow) {
      EXPECT_GE(run.lines[kCycles - 1] - run.lines[0], (kCycles - 1) * kPeriod - kPeriod);
    }
    std::cout << "[ cycles   ] " << c.name << ": " << cycles << " failed cycles, " << requests
              << " requests; failure lines at";
    for (Clock::duration t : run.lines) {
      std::cout << " " << std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    }
    std::cout << " ms\n";
  }
}

// ---------------------------------------------------------------------------------------------
// The schedule directory taken away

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
  EXPECT_EQ(ReadFile(file), old.file);
  EXPECT_EQ(OtherFiles(file.parent_path(), "schedule.json"), std::vector<std::string>{});

  // Under the limit the same process saves again.
  sheets.SetSheet(small.csv);
  ASSERT_TRUE(h->WaitFor("save story to: " + file.string() + "\n", 5s)) << h->err();
  EXPECT_EQ(ReadFile(file), small.file);
  EXPECT_EQ(OtherFiles(file.parent_path(), "schedule.json"), std::vector<std::string>{});
}

}  // namespace
}  // namespace stage_wall::faults
