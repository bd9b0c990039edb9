// How the clock is set, end to end: the time and the date in one rewrite of
// the clock file, so that no kill between two leaves the clock a day off; a
// time line whose line end was not taken promptly after its `*` sets
// nothing; the exact mode sets the clock to the mark's instant.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 60s;

// Counts the renames onto one name in a folder (a rewrite of the clock file
// ends with one) while it lives.
class RenameCounter {
 public:
  RenameCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The new file's IN_CREATE stands between two renames, which the kernel
    // would otherwise merge into one event while neither has been read.
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~RenameCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Watching() const { return fd_ >= 0; }
  // The renames onto the name so far.
  int Count() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

struct StepCase {
  const char* name;
  const char* program;
  const char* start;  // the service's UTC at modemsim's start
  const char* diff;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// The clock starts days behind, so that the date changes as well as the time.
const StepCase kStepCases[] = {
    {"Telclock", "telclock", "2026-07-01 12:00:00", "/D+0"},
    {"Telclkfd", "telclkfd", "2026-07-01 12:00:00", "/D+0"},
    // The local date is the next day's at +5.
    {"LocalNextDay", "telclock", "2026-12-31 21:00:00", "/D+5"},
};

class ClockStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClockStepTest, TimeAndDateAreOneRewrite) {
  const StepCase& c = GetParam();
  ModemSimRun sim("normal", {"--start", c.start, "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::time_point(
      std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h));
  RenameCounter renames(std::filesystem::path(clock.Path()).parent_path().string(),
                        std::filesystem::path(clock.Path()).filename().string());
  ASSERT_TRUE(renames.Watching()) << std::strerror(errno);

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run(ProgramPath(c.program), {"/N123", c.diff}, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  ASSERT_EQ(status, 0) << screen.Dump() << run.Errors();
  EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
  EXPECT_EQ(renames.Count(), 1) << "the clock file was not rewritten exactly once";
  // The virtual clock reads the service's UTC, its date included.
  std::optional<ModemSimMark> mark;
  int marks = 0;
  for (const auto& line : sim.Log()) {
    if (line.kind == "MARK" && marks++ == 1) mark = ParseModemSimMark(line);
  }
  ASSERT_TRUE(mark.has_value()) << "no second mark in modemsim's log";
  const auto now = clock.Now();
  ASSERT_TRUE(now.has_value()) << clock.Contents();
  const auto since_mark =
      *now - std::chrono::system_clock::time_point(mark->utc) -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count() -
          mark->at));
  EXPECT_LT(std::chrono::abs(since_mark), 1s)
      << "the clock reads " << std::chrono::duration<double>(since_mark).count()
      << " s from the service";
}

INSTANTIATE_TEST_SUITE_P(Programs, ClockStepTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// A modem of the test's own on a pseudo-terminal, for the timing faults that
// modemsim does not play: it answers the init and the dial, sends a first
// mark, and a second with the line end as the case has it.

enum class LineEnd { kHonest, kLate, kBlanks, kStopped };

class FakeModem {
 public:
  FakeModem() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
  }
  ~FakeModem() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

  // Plays the call in a thread of its own; `program` is the run, for the
  // stop between the marks.
  void Play(LineEnd end, pid_t program) {
    thread_ = std::thread([this, end, program] { Run(end, program); });
  }
  // How long after the second `*` the line end was written, as the thread
  // managed it; nothing until it has been.
  std::optional<std::chrono::nanoseconds> LineEndGap() const {
    const int64_t gap = line_end_gap_ns_.load();
    if (gap < 0) return std::nullopt;
    return std::chrono::nanoseconds(gap);
  }

 private:
  void Send(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = write(master_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads what the program sent until `text` has come, or the end.
  bool Await(std::string_view text) {
    while (!done_) {
      if (received_.find(text) != std::string::npos) {
        received_.erase(0, received_.find(text) + text.size());
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[256];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }
  void Run(LineEnd end, pid_t program) {
    if (!Await("ATV1Q0E1Z\r")) return;
    Send("\r\nOK\r\n");
    if (!Await("ATDT123\r")) return;
    Send("\r\nCONNECT 1200\r\nTIME SERVICE\r\n*\r\n");
    std::this_thread::sleep_for(300ms);
    if (end == LineEnd::kStopped) kill(program, SIGSTOP);
    std::this_thread::sleep_for(200ms);
    Send("61400 360 120000 UTC *");
    const auto marked = std::chrono::steady_clock::now();
    switch (end) {
      case LineEnd::kHonest:
        std::this_thread::sleep_for(8333us);
        break;
      case LineEnd::kLate:
        std::this_thread::sleep_for(300ms);
        break;
      case LineEnd::kBlanks:
        for (int i = 0; i < 60; ++i) {
          std::this_thread::sleep_for(8333us);
          Send(" ");
        }
        break;
      case LineEnd::kStopped:
        std::this_thread::sleep_for(8333us);
        break;
    }
    Send("\r\n");
    line_end_gap_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - marked)
                           .count();
    if (end == LineEnd::kStopped) {
      std::this_thread::sleep_for(500ms);
      kill(program, SIGCONT);
    }
    Await("never");  // until the test ends
  }

  int master_ = -1;
  std::string path_;
  std::string received_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> line_end_gap_ns_{-1};
  std::thread thread_;
};

struct LateCase {
  const char* name;
  const char* program;
  LineEnd end;
  int status;
  const char* cause;  // in the report line; nullptr: the clock is set
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

const LateCase kLateCases[] = {
    {"Honest", "telclock", LineEnd::kHonest, 0, nullptr},
    {"CarriageReturnLate", "telclock", LineEnd::kLate, 12, "s after its time mark"},
    {"CarriageReturnLateTelclkfd", "telclkfd", LineEnd::kLate, 12, "s after its time mark"},
    {"SixtyBlanks", "telclock", LineEnd::kBlanks, 12, "s after its time mark"},
    {"StoppedBetweenTheMarks", "telclock", LineEnd::kStopped, 12, "held off its passes"},
    {"StoppedBetweenTheMarksTelclkfd", "telclkfd", LineEnd::kStopped, 12, "held off its passes"},
};

class LateLineEndTest : public ::testing::TestWithParam<LateCase> {};

// The clock set for an honest line end; otherwise no time data with the
// cause, the clock untouched.
void ExpectLineEndOutcome(const LateCase& c, int status, const Screen& screen,
                          const std::string& errors, VirtualClockFile& clock) {
  EXPECT_EQ(status, c.status) << screen.Dump() << errors;
  if (c.cause == nullptr) {
    EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
    EXPECT_NE(clock.Contents(), "-1234567890123\n");
    return;
  }
  EXPECT_TRUE(screen.Contains("Connection error - no time data received")) << screen.Dump();
  EXPECT_NE(errors.find("no time data"), std::string::npos) << errors;
  EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
  EXPECT_EQ(clock.Contents(), "-1234567890123\n") << "the clock was touched";
}

// An honest line end is written one character's time (8.3 ms) after its
// `*`. On a busy machine (twice its processors' load) the test's thread may
// write it more than the run's 0.1 s late, or the run may be held off its
// passes for as long, and the run then rightly refuses: such a try shows
// nothing of the rule, and it is played again, up to kHonestTries times.
constexpr int kHonestTries = 3;
constexpr std::chrono::nanoseconds kMostLineEndGap = 100ms;

TEST_P(LateLineEndTest, SetsTheClockOnlyWhenTheLineEndFollowsItsMark) {
  const LateCase& c = GetParam();
  for (int tries = 1;; ++tries) {
    FakeModem modem;
    ASSERT_FALSE(modem.Path().empty()) << std::strerror(errno);
    VirtualClockFile clock;
    clock.SetContents("-1234567890123\n");
    TerminalOptions options;
    options.env = PortsTo(modem.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    TerminalRun run(ProgramPath(c.program), {"/N123"}, options);
    modem.Play(c.end, run.Pid());
    const int status = run.Wait(kRunLimit);
    const Screen screen = run.CurrentScreen();
    const std::string errors = run.Errors();
    const std::optional<std::chrono::nanoseconds> gap = modem.LineEndGap();
    const bool disturbed = (gap.has_value() && *gap >= kMostLineEndGap) ||
                           errors.find("held off its passes") != std::string::npos;
    if (c.end == LineEnd::kHonest && status == 12 && disturbed && tries < kHonestTries) {
      std::fprintf(stderr, "try %d disturbed by the load, played again: %s", tries,
                   errors.c_str());
      continue;
    }
    ExpectLineEndOutcome(c, status, screen, errors, clock);
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LateLineEndTest, ::testing::ValuesIn(kLateCases),
                         [](const ::testing::TestParamInfo<LateCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// The exact mode against modemsim: the clock reads the time code's second,
// plus the delay, at the instant modemsim sent its `*`, give or take the
// moments the line and the program took to bring it in. (How exactly is the
// benchmark's to say; this is whether it is set to the mark at all.)

struct ExactCase {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  double delay_s;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

const ExactCase kExactCases[] = {
    {"Telclock", "telclock", {"--exact"}, 0.0},
    {"Telclkfd", "telclkfd", {"--exact"}, 0.0},
    // A delay far above what the line takes shows where it goes.
    {"Delay", "telclock", {"--exact", "--delay=250"}, 0.250},
};

class ExactModeTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactModeTest, SetsTheClockToTheMarksInstant) {
  const ExactCase& c = GetParam();
  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetContents("-3600000000000\n");
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  std::vector<std::string> args = c.options;
  args.emplace_back("/N123");
  TerminalRun run(ProgramPath(c.program), args, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  const std::string errors = run.Errors();
  ASSERT_EQ(status, 0) << screen.Dump() << errors;
  EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
  EXPECT_NE(errors.find("exact mode"), std::string::npos) << errors;

  // The mark of the time line the run used, as its report line names it.
  std::optional<ModemSimMark> mark;
  for (const auto& line : sim.Log()) {
    if (line.kind != "MARK") continue;
    const std::optional<ModemSimMark> m = ParseModemSimMark(line);
    if (m && errors.find("time line \"" + m->fields) != std::string::npos) mark = m;
  }
  ASSERT_TRUE(mark.has_value()) << errors;
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << clock.Contents();
  // The offset that reads the line's second at the mark's instant.
  const double at_mark =
      std::chrono::duration<double>(mark->utc.time_since_epoch()).count() - mark->at;
  const double error = std::chrono::duration<double>(*offset).count() - at_mark - c.delay_s;
  // Never ahead (beyond the log's rounding); behind by what bringing the `*`
  // in took, well under the character time that the design's setting loses.
  EXPECT_LE(error, 0.001) << "the clock is ahead of the mark";
  EXPECT_GE(error, -0.050) << "the clock is behind the mark";
}

INSTANTIATE_TEST_SUITE_P(Programs, ExactModeTest, ::testing::ValuesIn(kExactCases),
                         [](const ::testing::TestParamInfo<ExactCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
