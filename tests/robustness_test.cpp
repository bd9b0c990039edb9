// What a user (or a script, a shell, the machine) can do to a run from
// outside, and a damaged mark, end to end on the modem simulator: every
// terminating signal, a signal ignored when the program started (nohup),
// SIGTSTP from outside, a stop and continue with the terminal put back in
// canonical mode meanwhile, a signal while the output blocks (a full pipe, a
// terminal whose output is stopped), and the carriage return after the time
// line's mark lost, or the modem gone between the mark and it.
//
// Each run is checked for its designed end and exit status, the terminal's
// settings (every one of them) as they were before, the modem hung up, and
// the clock file untouched byte for byte or set exactly from the time line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 60s;
constexpr std::string_view kNoTimeData = "Connection error - no time data received";
constexpr std::string_view kDownloaded = "Downloaded time and date successfully.";

// A clock far from the service's, so that one left alone never passes for set.
const std::chrono::sys_seconds kOldClock =
    std::chrono::sys_days{std::chrono::year{2030} / 5 / 17} + 10h;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The n-th log line of the kind (0-based).
std::optional<ModemSimLogLine> Nth(const std::vector<ModemSimLogLine>& log, std::string_view kind,
                                   int n = 0) {
  for (const auto& line : log) {
    if (line.kind == kind && n-- == 0) return line;
  }
  return std::nullopt;
}

bool WaitForLogCount(const ModemSimRun& sim, std::string_view kind, int count, Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Nth(sim.Log(), kind, count - 1)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string TermiosChange(const termios& a, const termios& b) {
  std::string out;
  auto flags = [&](const char* name, tcflag_t x, tcflag_t y) {
    if (x != y) out += std::string(name) + " differs; ";
  };
  flags("c_iflag", a.c_iflag, b.c_iflag);
  flags("c_oflag", a.c_oflag, b.c_oflag);
  flags("c_cflag", a.c_cflag, b.c_cflag);
  flags("c_lflag", a.c_lflag, b.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) out += "c_cc[" + std::to_string(i) + "] differs; ";
  }
  return out;
}

// The program's own terminal, opened by the test through /proc, as the shell
// (or another program) on the same terminal would reach it.
class ProgramTerminal {
 public:
  explicit ProgramTerminal(pid_t pid)
      : fd_(open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(),
                 O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~ProgramTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  ProgramTerminal(const ProgramTerminal&) = delete;
  ProgramTerminal& operator=(const ProgramTerminal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// One run.

enum class ClockEnd { kUntouched, kSet };

struct FaultRun;

struct Fault {
  const char* name;
  const char* program;
  const char* scenario;
  // Shell commands before the program is started in place of the shell
  // (`trap '' HUP` for a nohup'd run); "%FIFO%" names a FIFO the test reads.
  const char* prelude;
  // What the test does to the run once the modem has taken the init command.
  void (*act)(FaultRun&);
  int status;
  ClockEnd clock_end;
  bool screen_restored;  // false: the output was held up to the end
  void (*check)(FaultRun&) = nullptr;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

struct FaultRun {
  const Fault& fault;
  ModemSimRun& sim;
  TerminalRun& terminal;
  std::string fifo;
  int fifo_reader = -1;
  std::size_t output_at_continue = 0;
  std::chrono::steady_clock::time_point signalled;
};

void Send(FaultRun& r, int signal) {
  r.signalled = std::chrono::steady_clock::now();
  r.terminal.Signal(signal);
}

// The stop signals besides the four of the design, one each.
void Usr1(FaultRun& r) { Send(r, SIGUSR1); }
void Usr2(FaultRun& r) { Send(r, SIGUSR2); }
void Alrm(FaultRun& r) { Send(r, SIGALRM); }
void Vtalrm(FaultRun& r) { Send(r, SIGVTALRM); }
void Prof(FaultRun& r) { Send(r, SIGPROF); }
void Xcpu(FaultRun& r) { Send(r, SIGXCPU); }
void Xfsz(FaultRun& r) { Send(r, SIGXFSZ); }
void Hup(FaultRun& r) { Send(r, SIGHUP); }
void Tstp(FaultRun& r) { Send(r, SIGTSTP); }

// Stopped as by the shell's job control (SIGSTOP cannot be refused); the
// shell puts its own settings back on the terminal, as it does when a job
// stops, and continues the job as `fg` does.
void StopAndContinue(FaultRun& r) {
  r.terminal.Signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  ProgramTerminal tty(r.terminal.Pid());
  ASSERT_GE(tty.fd(), 0);
  const termios shell = r.terminal.TermiosBefore();
  ASSERT_EQ(tcsetattr(tty.fd(), TCSANOW, &shell), 0);
  r.output_at_continue = r.terminal.RawOutput().size();
  r.terminal.Signal(SIGCONT);
}

// After the continue the run applied its keyboard settings and its screen's
// modes again: canonical mode off, the dialogue's window and auto-wrap off.
void AppliedAgain(FaultRun& r) {
  const std::string after = r.terminal.RawOutput().substr(r.output_at_continue);
  EXPECT_NE(after.find("\x1b[?7l\x1b[2 q\x1b[11;25r"), std::string::npos)
      << "the screen's modes were not sent again after the continue";
}

// Standard output a pipe whose reader stops reading once the dialogue has
// begun: the program's next write blocks, then SIGTERM.
void FullPipeThenTerm(FaultRun& r) {
  const int writer = open(r.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  static const char block[4096] = {};
  while (write(writer, block, sizeof block) > 0) {
  }
  close(writer);
  std::this_thread::sleep_for(1s);  // the modem's echo comes meanwhile
  Send(r, SIGTERM);
}

// The terminal's output stopped (what Ctrl-S does with flow control on):
// the program's next write blocks, then SIGINT.
void OutputStoppedThenInt(FaultRun& r) {
  ProgramTerminal tty(r.terminal.Pid());
  ASSERT_GE(tty.fd(), 0);
  ASSERT_EQ(tcflow(tty.fd(), TCOOFF), 0);
  std::this_thread::sleep_for(1s);
  Send(r, SIGINT);
}

// The time line with its mark's line end lost, or cut off at its mark: no
// time data, shown as designed, and the clock is not set from it.
void NoTimeDataShown(FaultRun& r) {
  const Screen screen = r.terminal.CurrentScreen();
  EXPECT_TRUE(screen.Contains(kNoTimeData)) << screen.Dump();
  EXPECT_FALSE(screen.Contains(kDownloaded)) << screen.Dump();
  // The second line's `*` was sent, the line end after it never was.
  const std::vector<ModemSimLogLine> log = r.sim.Log();
  const std::optional<ModemSimLogLine> mark = Nth(log, "MARK", 1);
  ASSERT_TRUE(mark.has_value());
  const std::string fields = mark->payload.substr(mark->payload.find(' ') + 1);
  for (const auto& line : log) {
    EXPECT_FALSE(line.kind == "MARKCR" && line.payload.ends_with(fields)) << line.payload;
  }
}

void Downloaded(FaultRun& r) {
  const Screen screen = r.terminal.CurrentScreen();
  EXPECT_TRUE(screen.Contains(kDownloaded)) << screen.Dump();
}

// The clock set from the second time line: at its mark the clock read the
// line's second a little late (the line end and the program's work), never
// early.
void ExpectClockSet(const VirtualClockFile& clock, const std::vector<ModemSimLogLine>& log) {
  const std::optional<ModemSimLogLine> line = Nth(log, "MARK", 1);
  ASSERT_TRUE(line.has_value()) << "no second mark in the log";
  const std::optional<ModemSimMark> mark = ParseModemSimMark(*line);
  ASSERT_TRUE(mark.has_value()) << line->payload;
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << "the clock file holds \"" << clock.Contents() << "\"";
  EXPECT_EQ(clock.Contents(), std::to_string(offset->count()) + "\n");
  const double read = mark->at + std::chrono::duration<double>(*offset).count();
  const double behind = static_cast<double>(mark->utc.time_since_epoch().count()) - read;
  EXPECT_GE(behind, 0.0) << "the clock was set ahead of the time line";
  EXPECT_LT(behind, 1.0) << "the clock was set from a later instant than the mark's";
}

class RobustnessTest : public ::testing::TestWithParam<Fault> {};

TEST_P(RobustnessTest, EndsAsDesigned) {
  const Fault& f = GetParam();
  ModemSimRun sim(f.scenario, {"--dial-delay", "0.1"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(kOldClock);
  const std::string before = clock.Contents();

  TempDir dir;
  const std::string errors = dir.File("stderr");
  const std::string fifo = dir.File("out");
  std::string prelude = f.prelude;
  int fifo_reader = -1;
  if (prelude.find("%FIFO%") != std::string::npos) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    prelude.replace(prelude.find("%FIFO%"), 6, "'" + fifo + "'");
  }
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.env.emplace_back("TZ", "UTC");
  const std::string script =
      (prelude.empty() ? "" : prelude + "; ") + "exec \"$0\" 2>'" + errors + "'";
  TerminalRun terminal("/bin/sh", {"-c", script, ProgramPath(f.program)}, options);
  FaultRun r{f, sim, terminal, fifo, fifo_reader, 0, {}};

  if (f.act != nullptr) {
    // The port is open and the dialogue under way once the modem has the
    // init command.
    ASSERT_TRUE(WaitForLogCount(sim, "CMD", 1, 30s)) << terminal.CurrentScreen().Dump();
    f.act(r);
  }
  const int status = terminal.Wait(kRunLimit);
  if (f.act != nullptr && f.status > 128) {
    // One signal ends the run promptly, whatever the program was blocked in.
    EXPECT_LT(std::chrono::steady_clock::now() - r.signalled, 10s) << "the stop took too long";
  }
  if (fifo_reader >= 0) close(fifo_reader);
  EXPECT_EQ(status, f.status) << terminal.CurrentScreen().Dump();

  // The modem hung up: the simulator saw the program's side close (or had
  // vanished itself) and ended.
  EXPECT_EQ(sim.Wait(10s), 0) << "the simulator did not end: the port was not released";
  const std::vector<ModemSimLogLine> log = sim.Log();
  EXPECT_TRUE(Nth(log, "HANGUP") || Nth(log, "VANISH")) << "the modem was not hung up";

  if (f.screen_restored) {
    EXPECT_TRUE(TerminalRestored(terminal));
  } else {
    // Nothing could reach the terminal's screen any more; its settings
    // were put back all the same.
    EXPECT_EQ(TermiosChange(terminal.TermiosBefore(), terminal.TermiosNow()), "");
  }
  const std::string report = ReadAll(errors);
  EXPECT_EQ(report.find("runtime error"), std::string::npos) << report;
  EXPECT_EQ(report.find("Sanitizer"), std::string::npos) << report;

  if (f.clock_end == ClockEnd::kUntouched) {
    EXPECT_EQ(clock.Contents(), before) << "the clock file changed";
  } else {
    ExpectClockSet(clock, log);
  }
  const std::string folder = std::filesystem::path(clock.Path()).parent_path().string();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1) << "the clock's folder holds more than its file";
  if (f.check != nullptr) f.check(r);
}

// "%FIFO%" as standard output: line mode, and the test decides when the
// reader stops reading.
constexpr const char* kToFifo = "exec >%FIFO%";

const Fault kFaults[] = {
    // The other signals whose default ends a process stop the run as the
    // design's four do.
    {"TelclockSigusr1", "telclock", "normal", "", Usr1, 128 + SIGUSR1, ClockEnd::kUntouched, true},
    {"TelclockSigusr2", "telclock", "normal", "", Usr2, 128 + SIGUSR2, ClockEnd::kUntouched, true},
    {"TelclockSigalrm", "telclock", "normal", "", Alrm, 128 + SIGALRM, ClockEnd::kUntouched, true},
    {"TelclockSigvtalrm", "telclock", "normal", "", Vtalrm, 128 + SIGVTALRM, ClockEnd::kUntouched,
     true},
    {"TelclockSigprof", "telclock", "normal", "", Prof, 128 + SIGPROF, ClockEnd::kUntouched, true},
    {"TelclockSigxcpu", "telclock", "normal", "", Xcpu, 128 + SIGXCPU, ClockEnd::kUntouched, true},
    {"TelclkfdSigxfsz", "telclkfd", "normal", "", Xfsz, 128 + SIGXFSZ, ClockEnd::kUntouched, true},
    {"TelclkfdSigusr1", "telclkfd", "normal", "", Usr1, 128 + SIGUSR1, ClockEnd::kUntouched, true},
    // nohup: SIGHUP ignored when the program started stays ignored; the run
    // goes on and sets the clock.
    {"TelclockNohup", "telclock", "normal", "trap '' HUP", Hup, 0, ClockEnd::kSet, true,
     Downloaded},
    {"TelclkfdNohup", "telclkfd", "normal", "trap '' HUP", Hup, 0, ClockEnd::kSet, true,
     Downloaded},
    // SIGTSTP from outside is refused: the run goes on and sets the clock.
    {"TelclockSigtstp", "telclock", "normal", "", Tstp, 0, ClockEnd::kSet, true, Downloaded},
    // Stopped, the terminal put back in canonical mode by the shell, and
    // continued: the run takes its settings again, never waits in a key
    // read, and sets the clock.
    {"TelclockStopAndContinue", "telclock", "normal", "", StopAndContinue, 0, ClockEnd::kSet, true,
     AppliedAgain},
    {"TelclkfdStopAndContinue", "telclkfd", "normal", "", StopAndContinue, 0, ClockEnd::kSet,
     true, AppliedAgain},
    // A signal while the program is blocked writing its output.
    {"TelclockFullPipe", "telclock", "normal", kToFifo, FullPipeThenTerm, 128 + SIGTERM,
     ClockEnd::kUntouched, true},
    {"TelclkfdFullPipe", "telclkfd", "normal", kToFifo, FullPipeThenTerm, 128 + SIGTERM,
     ClockEnd::kUntouched, true},
    {"TelclockOutputStopped", "telclock", "normal", "", OutputStoppedThenInt, 128 + SIGINT,
     ClockEnd::kUntouched, false},
    // The time line's mark damaged: no time data, the clock untouched.
    {"TelclockLostCr", "telclock", "lost-cr", "", nullptr, 12, ClockEnd::kUntouched, true,
     NoTimeDataShown},
    {"TelclkfdLostCr", "telclkfd", "lost-cr", "", nullptr, 12, ClockEnd::kUntouched, true,
     NoTimeDataShown},
    {"TelclockVanishBeforeCr", "telclock", "vanish-cr", "", nullptr, 12, ClockEnd::kUntouched,
     true, NoTimeDataShown},
    {"TelclkfdVanishBeforeCr", "telclkfd", "vanish-cr", "", nullptr, 12, ClockEnd::kUntouched,
     true, NoTimeDataShown},
};

INSTANTIATE_TEST_SUITE_P(Faults, RobustnessTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
