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
#include <cmath>
#include <functional>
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

enum class LineEnd {
  kHonest,
  kLate,
  kBlanks,
  kStopped,
  // The faults of a run held off before or at its mark (see HeldRunTest).
  kStoppedBeforeTheHeadersMark,
  kOutputHeldBeforeTheHeadersMark,
  kBurstAfterALateLineEnd,
  kOutputHeldBeforeTheLineEnd,
  kHeldAcrossTheMark,
};

// What the modem may do to the run's output: hold it (a reader that stops
// reading), release it, and wait until it shows a text.
struct OutputHooks {
  std::function<void()> hold;
  std::function<void()> release;
  std::function<bool(std::string_view)> shows;
};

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
  void Play(LineEnd end, pid_t program, OutputHooks output = {}) {
    output_ = std::move(output);
    thread_ = std::thread([this, end, program] { Run(end, program); });
  }
  // How long after the second `*` the line end was written, as the thread
  // managed it; nothing until it has been.
  std::optional<std::chrono::nanoseconds> LineEndGap() const {
    const int64_t gap = line_end_gap_ns_.load();
    if (gap < 0) return std::nullopt;
    return std::chrono::nanoseconds(gap);
  }
  // When the time line's `*` was written, on the system clock; its second
  // is kLineSecond.
  std::chrono::system_clock::time_point MarkSent() const { return mark_sent_.load(); }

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
    Send("\r\nCONNECT 1200\r\nTIME SERVICE\r\n");
    std::this_thread::sleep_for(100ms);
    switch (end) {
      case LineEnd::kStoppedBeforeTheHeadersMark:
        kill(program, SIGSTOP);
        std::this_thread::sleep_for(50ms);
        break;
      case LineEnd::kOutputHeldBeforeTheHeadersMark:
        output_.hold();
        break;
      case LineEnd::kBurstAfterALateLineEnd:
        // The header's line end held back, then delivered with the whole
        // time line in one burst, as a modem that corrects errors does.
        Send("*");
        std::this_thread::sleep_for(1500ms);
        mark_sent_ = std::chrono::system_clock::now();
        Send("\r\n61400 360 120000 UTC *\r\n");
        Await("never");
        return;
      default:
        break;
    }
    Send("*\r\n");
    std::this_thread::sleep_for(300ms);
    if (end == LineEnd::kStopped) kill(program, SIGSTOP);
    std::this_thread::sleep_for(200ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    if (end == LineEnd::kHeldAcrossTheMark) {
      kill(program, SIGSTOP);
      std::this_thread::sleep_for(2ms);
    }
    mark_sent_ = std::chrono::system_clock::now();
    Send("61400 360 120000 UTC *");
    const auto marked_at = std::chrono::steady_clock::now();
    switch (end) {
      case LineEnd::kLate:
        std::this_thread::sleep_for(300ms);
        break;
      case LineEnd::kBlanks:
        for (int i = 0; i < 60; ++i) {
          std::this_thread::sleep_for(8333us);
          Send(" ");
        }
        break;
      case LineEnd::kOutputHeldBeforeTheLineEnd:
        // Held once the `*` is echoed, before its line end comes.
        output_.shows("UTC *");
        output_.hold();
        std::this_thread::sleep_until(marked_at + 8333us);
        break;
      default:
        std::this_thread::sleep_for(8333us);
        break;
    }
    Send("\r\n");
    line_end_gap_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - marked_at)
                           .count();
    switch (end) {
      case LineEnd::kStopped:
        std::this_thread::sleep_for(500ms);
        kill(program, SIGCONT);
        break;
      case LineEnd::kHeldAcrossTheMark:
        std::this_thread::sleep_until(stopped_at + 30ms);
        kill(program, SIGCONT);
        break;
      case LineEnd::kStoppedBeforeTheHeadersMark:
        std::this_thread::sleep_for(300ms);
        kill(program, SIGCONT);
        break;
      case LineEnd::kOutputHeldBeforeTheHeadersMark:
        std::this_thread::sleep_for(300ms);
        output_.release();
        break;
      case LineEnd::kOutputHeldBeforeTheLineEnd:
        std::this_thread::sleep_for(2s);
        output_.release();
        break;
      default:
        break;
    }
    Await("never");  // until the test ends
  }

  int master_ = -1;
  std::string path_;
  OutputHooks output_;
  std::atomic<std::chrono::system_clock::time_point> mark_sent_{};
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
// A run held off before or at the time line's mark, in line mode: stopped
// (SIGSTOP, SIGCONT) or its output held (a reader that stops reading), before
// the header's mark, between the time line's `*` and its line end, or 30 ms
// across the `*`; or the line held back and delivered in one burst. A mark
// that the run cannot show it took fresh sets nothing; the design's mode
// bears a short hold across the `*`, which the exact mode cannot vouch for.

// The second of the FakeModem's time line, 61400 360 120000.
const std::chrono::system_clock::time_point kLineSecond =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 26} + 12h;

struct HeldCase {
  const char* name;
  const char* program;
  bool exact;
  LineEnd end;
  int status;
  const char* cause;  // in the report line; nullptr: the clock is set
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kWaiting = "the time mark was waiting when the wait for the time line began";
constexpr const char* kHeldToTheSetting = "between the line end and the setting of the clock";
constexpr const char* kNotVouched = "the time mark's instant is known only to within";

const HeldCase kHeldCases[] = {
    {"StoppedBeforeTheHeadersMark", "telclock", false, LineEnd::kStoppedBeforeTheHeadersMark, 12,
     kWaiting},
    {"StoppedBeforeTheHeadersMarkExactTelclkfd", "telclkfd", true,
     LineEnd::kStoppedBeforeTheHeadersMark, 12, kWaiting},
    {"OutputHeldBeforeTheHeadersMark", "telclock", false,
     LineEnd::kOutputHeldBeforeTheHeadersMark, 12, kWaiting},
    {"OutputHeldBeforeTheHeadersMarkExact", "telclock", true,
     LineEnd::kOutputHeldBeforeTheHeadersMark, 12, kWaiting},
    {"BurstAfterALateLineEnd", "telclock", false, LineEnd::kBurstAfterALateLineEnd, 12, kWaiting},
    {"BurstAfterALateLineEndExactTelclkfd", "telclkfd", true, LineEnd::kBurstAfterALateLineEnd, 12,
     kWaiting},
    {"OutputHeldBeforeTheLineEnd", "telclock", false, LineEnd::kOutputHeldBeforeTheLineEnd, 12,
     kHeldToTheSetting},
    {"OutputHeldBeforeTheLineEndTelclkfd", "telclkfd", false, LineEnd::kOutputHeldBeforeTheLineEnd,
     12, kHeldToTheSetting},
    // The exact mode steps the clock from the mark's own reading: a hold
    // after the mark changes nothing.
    {"OutputHeldBeforeTheLineEndExact", "telclock", true, LineEnd::kOutputHeldBeforeTheLineEnd, 0,
     nullptr},
    {"HeldAcrossTheMark", "telclock", false, LineEnd::kHeldAcrossTheMark, 0, nullptr},
    {"HeldAcrossTheMarkExact", "telclock", true, LineEnd::kHeldAcrossTheMark, 12, kNotVouched},
    {"HeldAcrossTheMarkExactTelclkfd", "telclkfd", true, LineEnd::kHeldAcrossTheMark, 12,
     kNotVouched},
};

class HeldRunTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldRunTest, SetsTheClockOnlyByAMarkTakenFresh) {
  const HeldCase& c = GetParam();
  FakeModem modem;
  ASSERT_FALSE(modem.Path().empty()) << std::strerror(errno);
  VirtualClockFile clock;
  clock.SetContents("-1234567890123\n");
  Environment env = PortsTo(modem.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  std::vector<std::string> args = {"/N123"};
  if (c.exact) args.insert(args.begin(), "--exact");
  PipeRun run(ProgramPath(c.program), args, env);
  modem.Play(c.end, run.Pid(),
             {[&] { run.HoldOutput(); }, [&] { run.ReleaseOutput(); },
              [&](std::string_view text) { return run.WaitForOutput(text, 20ms); }});
  const int status = run.Wait(kRunLimit);
  const std::string errors = run.Errors();
  EXPECT_EQ(status, c.status) << errors;
  if (c.cause != nullptr) {
    EXPECT_NE(run.Output().find("Connection error - no time data received"), std::string::npos);
    EXPECT_NE(errors.find("no time data: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
    EXPECT_EQ(clock.Contents(), "-1234567890123\n") << "the clock was touched";
    return;
  }
  // The clock reads the line's second at the `*` (the exact mode), or a
  // little after it (the design's, which sets it at the line end).
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << clock.Contents();
  const auto error = std::chrono::duration<double>(*offset - (kLineSecond - modem.MarkSent()));
  if (c.exact) {
    EXPECT_LT(std::abs(error.count()), 0.020) << error.count() << " s from the mark";
  } else {
    EXPECT_LE(error.count(), 0.001) << error.count() << " s from the mark";
    EXPECT_GE(error.count(), -0.2) << error.count() << " s from the mark";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HeldRunTest, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& param) {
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

// The clock reads the line's second, plus the delay, at the mark modemsim
// logged for the time line the run names.
void CheckSetToTheMark(const ExactCase& c, ModemSimRun& sim, const VirtualClockFile& clock,
                       const Screen& screen, const std::string& errors) {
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

class ExactModeTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactModeTest, SetsTheClockToTheMarksInstant) {
  const ExactCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.emplace_back("/N123");
  // A wake-up late by a millisecond (a busy machine) leaves a mark that the
  // exact mode cannot vouch for: that call sets nothing, and the next is
  // made, as a service's retry would.
  for (int call = 1;; ++call) {
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    clock.SetContents("-3600000000000\n");
    TerminalOptions options;
    options.env = PortsTo(sim.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    TerminalRun run(ProgramPath(c.program), args, options);
    const int status = run.Wait(kRunLimit);
    const Screen screen = run.CurrentScreen();
    const std::string errors = run.Errors();
    if (status == 12 && call < 3 && errors.find("instant is known only to within") != std::string::npos) {
      EXPECT_EQ(clock.Contents(), "-3600000000000\n") << "a refused mark touched the clock";
      continue;
    }
    ASSERT_EQ(status, 0) << screen.Dump() << errors;
    CheckSetToTheMark(c, sim, clock, screen, errors);
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExactModeTest, ::testing::ValuesIn(kExactCases),
                         [](const ::testing::TestParamInfo<ExactCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
