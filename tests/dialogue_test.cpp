// telclock's whole dialogue with the simulated modem and time service: the
// commands and their pacing, the echo in the window, Esc, a wait begun just
// before midnight, a stop while dialling, and the clock set from the time
// line, on the screen and in line mode. The three failure outcomes are rows
// of the table of ends (ends_test.cpp).
//
// The programs' local time is UTC plus the hour difference, whatever TZ says;
// every run has a virtual clock file, so the system clock is never touched.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

constexpr Duration kLong = 60s;  // a whole run, with room for a loaded machine
constexpr std::string_view kDialling = "Now dialing time service...";
constexpr std::string_view kNoResponse = "No response from modem";
constexpr std::string_view kNoConnection = "No connection";
constexpr std::string_view kNoTimeData = "Connection error - no time data received";
constexpr std::string_view kDownloaded = "Downloaded time and date successfully.";
constexpr std::string_view kOldNew = "         Old         New";

// What the old clock reads at the start of a successful run: far from the
// service's time, so that a clock left alone can never pass for one set.
const sys_seconds kOldStart =
    std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h + 5min + 6s;

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Reading modemsim's log.

std::vector<ModemSimLogLine> OfKind(const std::vector<ModemSimLogLine>& log,
                                    std::string_view kind) {
  std::vector<ModemSimLogLine> lines;
  for (const auto& line : log) {
    if (line.kind == kind) lines.push_back(line);
  }
  return lines;
}

// The first line of the kind whose payload starts with the text.
std::optional<ModemSimLogLine> First(const std::vector<ModemSimLogLine>& log, std::string_view kind,
                                     std::string_view payload = {}) {
  for (const auto& line : log) {
    if (line.kind == kind && line.payload.starts_with(payload)) return line;
  }
  return std::nullopt;
}

// Every byte the program sent, with its arrival time.
struct Received {
  std::string bytes;
  std::vector<double> times;
};

Received ReceivedBytes(const std::vector<ModemSimLogLine>& log) {
  Received r;
  for (const auto& line : OfKind(log, "RX")) {
    r.bytes += static_cast<char>(std::stoi(line.payload, nullptr, 16));
    r.times.push_back(line.time);
  }
  return r;
}

std::string DumpLog(const std::vector<ModemSimLogLine>& log) {
  std::ostringstream out;
  out.precision(6);
  for (const auto& line : log) {
    if (line.kind == "RX") continue;
    out << std::fixed << line.time << " " << line.kind << " " << line.payload << "\n";
  }
  return out.str();
}

// Waits until the log holds a line of the kind whose payload starts with the text.
std::optional<ModemSimLogLine> WaitForLogLine(const ModemSimRun& sim, std::string_view kind,
                                              std::string_view payload, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto line = First(sim.Log(), kind, payload)) return line;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------------------
// The clock's texts, MM-DD-YYYY and HH:MM:SS.

std::string DateText(sys_seconds t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char s[16];
  std::snprintf(s, sizeof s, "%02u-%02u-%04d", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
  return s;
}

std::string TimeText(sys_seconds t) {
  const std::chrono::hh_mm_ss hms{t - std::chrono::floor<std::chrono::days>(t)};
  char s[16];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return s;
}

// ---------------------------------------------------------------------------
// The order of hang-up and clock setting.

// Notes, when the clock is set (the new file renamed onto the clock file's
// name, which ends every rewrite), whether the program then still held the
// modem's device open. Closing the device is the hang-up, so a program that
// hangs up before it touches the clock has let go of it by then. Read from
// the kernel's own tables, this never blames a program that closed first; a
// program that wrote first is caught as long as this thread looks before it
// closes. The files that come and go in the folder before the call (the
// check that it has room for the rewrite) are not the setting: were they
// taken for it, a look made late on a busy machine would find the device
// opened since.
class ClockChangeWatch {
 public:
  ClockChangeWatch(const std::string& clock_file, std::string device, pid_t pid)
      : name_(std::filesystem::path(clock_file).filename().string()),
        device_(std::move(device)),
        pid_(pid) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string folder = std::filesystem::path(clock_file).parent_path().string();
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "cannot watch " << folder;
      return;
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~ClockChangeWatch() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  ClockChangeWatch(const ClockChangeWatch&) = delete;
  ClockChangeWatch& operator=(const ClockChangeWatch&) = delete;

  // Whether the device was open when the clock was set; nothing when it
  // never was.
  std::optional<bool> DeviceOpenAtChange() {
    Stop();
    return result_;
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Watch() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len != 0 && name_ == event->name) {
          result_ = HoldsDevice();
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  bool HoldsDevice() const {
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec) == device_) return true;
    }
    return false;
  }

  std::string name_;
  std::string device_;
  pid_t pid_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::optional<bool> result_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// One run of telclock against its own modemsim. The terminal starts blank:
// what stood on row 25 would rise with the window's scrolling and show behind
// the shorter rows written over it, and these tests read the rows whole.

Environment DialogueEnv(const ModemSimRun& sim, const VirtualClockFile& clock) {
  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  return env;
}

struct DialogueRun {
  DialogueRun(const std::string& scenario, const std::vector<std::string>& sim_args,
              const std::vector<std::string>& args)
      : sim(scenario, sim_args) {
    clock.SetOffset(-1234567890123ns);  // a clock the run leaves as it is must read this still
    before = clock.Contents();
    TerminalOptions options;
    options.env = DialogueEnv(sim, clock);
    run = std::make_unique<TerminalRun>(ProgramPath("telclock"), args, options);
  }
  std::string Context() const {
    return "modemsim's log:\n" + DumpLog(sim.Log()) + run->CurrentScreen().Dump();
  }

  ModemSimRun sim;
  VirtualClockFile clock;
  std::string before;  // the clock file before the run
  std::unique_ptr<TerminalRun> run;
};

// The failure message in light red on the lowest row of the window that the
// echo left, the cursor under it. Its line end comes first: after an echo
// that ended with a carriage return that leaves an empty row.
void ExpectFailureMessage(const Screen& screen, std::string_view message,
                          const std::string& context, bool after_empty_row = true) {
  int row = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r) == message) row = r;
  }
  ASSERT_GT(row, 11) << context << ": \"" << message << "\" not in the window\n" << screen.Dump();
  if (after_empty_row) {
    EXPECT_EQ(screen.Row(row - 1), "") << context << ": no empty line before the message";
  }
  ExpectRow(screen, row, std::string(message), 12, context);
  EXPECT_EQ(screen.Cursor().row, std::min(row + 1, 25)) << context;
  for (int r = row + 1; r <= 25; ++r) EXPECT_EQ(screen.Row(r), "") << context << ", row " << r;
}

// Rows 1 to 10 during and after the dialogue.
void ExpectFixedHeader(const Screen& screen, const std::string& number, const std::string& diff,
                       const std::string& context) {
  ExpectHeader(screen, Texts("telclock"), context);
  ExpectRow(screen, 4, " Using COM port: COM1", 10, context);
  ExpectRow(screen, 5, " Dialing number: " + number, 10, context);
  ExpectRow(screen, 6, "Time difference: " + diff + " hours", 10, context);
  EXPECT_EQ(screen.Row(7), "") << context;
  ExpectRow(screen, 8, std::string(kDialling), 11, context);
  EXPECT_EQ(screen.Row(9), "") << context;
  ExpectRow(screen, 10, Separator(), 14, context);
}

// The commands exactly, nothing else, each character 0.1 s after the one
// before it; the dial command follows the init command's carriage return
// within the given bounds (seconds). The log has the instant modemsim read
// each byte, which a busy machine can make late: a late read shortens the gap
// after it by as much as it lengthens the gap before it, so a short gap is a
// missed pause only when the gap before it was not long by the same amount.
// Over a whole command late reads cancel out but for the first byte's.
void ExpectCommands(const std::vector<ModemSimLogLine>& log, const std::string& number,
                    double dial_after_min, double dial_after_max, const std::string& context) {
  const std::string init = "ATV1Q0E1Z\r";
  const std::string dial = "ATDT" + number + "\r";
  const Received rx = ReceivedBytes(log);
  ASSERT_EQ(rx.bytes, init + dial) << context;
  // The first gap of a command follows a long one of no fixed length (the
  // pause after the open, the wait and the settle), against which a late
  // read cannot be told apart: the whole command's span covers it.
  for (size_t i = 2; i < rx.times.size(); ++i) {
    if (i == init.size() || i == init.size() + 1) continue;
    const double gap = rx.times[i] - rx.times[i - 1];
    const double two_gaps = rx.times[i] - rx.times[i - 2];
    EXPECT_TRUE(gap >= 0.05 || two_gaps >= 0.15)
        << context << ": byte " << i << " came " << gap << " s after the one before it";
  }
  for (auto [first, last] :
       {std::pair{size_t{0}, init.size() - 1}, std::pair{init.size(), rx.bytes.size() - 1}}) {
    EXPECT_GE(rx.times[last] - rx.times[first], 0.08 * static_cast<double>(last - first))
        << context << ": bytes " << first << " to " << last << " sent faster than 0.1 s each";
  }
  const double dial_after = rx.times[init.size()] - rx.times[init.size() - 1];
  EXPECT_GE(dial_after, dial_after_min) << context << ": dial after the init command";
  EXPECT_LE(dial_after, dial_after_max) << context << ": dial after the init command";
}

// ---------------------------------------------------------------------------
// Successful runs.

struct SuccessCase {
  const char* name;
  const char* scenario;
  const char* start;              // modemsim's simulated UTC start
  const char* diff;               // the /D switch, or nullptr for the default
  int hours;                      // the difference it gives
  std::vector<std::string> echo;  // rows 11 on once CONNECT is shown
  // Bounds (s) from the init command's carriage return to the dial: the OK
  // wait ends at OK and its carriage return, or runs its 5 s without one;
  // the 1 s settle follows either way.
  double dial_after_min;
  double dial_after_max;
  const char* never_shown;  // a text that must not reach the terminal, or nullptr
};

const std::vector<std::string> kNormalEcho = {"ATV1Q0E1Z", "", "OK", "ATDT123", "", "CONNECT 1200"};

const SuccessCase kSuccessCases[] = {
    {"MinusFive", "normal", "2025-06-15 12:00:00", "/D-5", -5, kNormalEcho, 1.0, 4.0, nullptr},
    {"PlusThree", "normal", "2025-06-15 12:00:00", "/D+3", 3, kNormalEcho, 1.0, 4.0, nullptr},
    // The local date moves back over midnight and the end of February.
    {"BackOverMidnight", "normal", "2025-03-01 00:00:00", "/D-3", -3, kNormalEcho, 1.0, 4.0,
     nullptr},
    // Forward over midnight into a new year.
    {"ForwardOverMidnight", "normal", "2024-12-31 23:00:00", "/D+3", 3, kNormalEcho, 1.0, 4.0,
     nullptr},
    // Bell, NUL, 1Ah and line feeds in and between the lines: the header reads
    // clean, the time lines stand on adjacent rows and the clock is right.
    {"ControlCharacters", "control", "2025-06-15 12:00:00", "/D-5", -5, kNormalEcho, 1.0, 4.0,
     nullptr},
    // RING during the 2 s pause after the port is opened is thrown away.
    {"ChatterDuringPause", "chatter", "2025-06-15 12:00:00", nullptr, 0, kNormalEcho, 1.0, 4.0,
     "RING"},
    // OK without its carriage return: the wait runs its 5 s, then the dial.
    {"OkWithoutCarriageReturn", "ok-no-cr", "2025-06-15 12:00:00", "/D-5", -5,
     {"ATV1Q0E1Z", "", "OKATDT123", "", "CONNECT 1200"}, 5.5, 60.0, nullptr},
};

// Checks the clock file against the service's time: the clock, which counts
// UTC, set to the marked second at the moment the carriage return after the
// * arrived, whatever the difference. Returns the instant the clock was set
// (epoch seconds).
double ExpectClockSet(const VirtualClockFile& clock, const ModemSimMark& mark, const std::string& context) {
  const auto offset = clock.Offset();
  EXPECT_TRUE(offset.has_value()) << context << ": clock file \"" << clock.Contents() << "\"";
  if (!offset) return 0;
  const double set_to = std::chrono::duration<double>(mark.utc.time_since_epoch()).count();
  const double offset_s = std::chrono::duration<double>(*offset).count();
  // Set to the marked second, so the clock is behind by the time from the *
  // to the setting: a character time and the program's own work.
  const double error = offset_s - (set_to - mark.at);
  EXPECT_LE(error, 0.002) << context << ": the clock runs ahead of the service";
  EXPECT_GE(error, -1.0) << context << ": the clock is far behind the service";
  return set_to - offset_s;
}

// Each scenario its own test, named after it.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class DialogueSuccessTest : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(DialogueSuccessTest, SetsTheClockFromTheSecondTimeLine) {
  const SuccessCase& c = GetParam();
  const std::string context = c.name;
  std::vector<std::string> args = {"/N123"};
  if (c.diff != nullptr) args.emplace_back(c.diff);
  const int last_echo_row = 10 + static_cast<int>(c.echo.size());

  ModemSimRun sim(c.scenario, {"--start", c.start, "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  const std::string device = std::filesystem::read_symlink(sim.Path()).string();
  VirtualClockFile clock;
  const double old_set_at = EpochNow();
  clock.SetNow(std::chrono::system_clock::time_point(kOldStart));
  TerminalOptions options;
  options.env = DialogueEnv(sim, clock);
  options.snapshots = {{last_echo_row, c.echo.back()}};
  TerminalRun run(ProgramPath("telclock"), args, options);
  ClockChangeWatch watch(clock.Path(), device, run.Pid());

  EXPECT_EQ(run.Wait(kLong), 0) << context;
  EXPECT_TRUE(sim.WaitForLog("HANGUP", 10s)) << context << "\n" << DumpLog(sim.Log());
  const std::vector<ModemSimLogLine> log = sim.Log();
  const Screen screen = run.CurrentScreen();
  const std::string dump = context + "\n" + DumpLog(log) + screen.Dump();

  EXPECT_EQ(watch.DeviceOpenAtChange(), std::optional<bool>(false))
      << context << ": the clock was set before the hang-up (nothing: never set)";
  ExpectCommands(log, "123", c.dial_after_min, c.dial_after_max, context);

  // The echo from row 11, bright white, while the dialogue runs.
  const std::string diff_shown = c.diff != nullptr ? std::string(c.diff).substr(2) : "+0";
  std::optional<Screen> dialling = run.Snapshot(0);
  ASSERT_TRUE(dialling.has_value()) << dump;
  ExpectFixedHeader(*dialling, "123", diff_shown, context + " while dialling");
  for (size_t i = 0; i < c.echo.size(); ++i) {
    ExpectRow(*dialling, 11 + static_cast<int>(i), c.echo[i], 15, context + " while dialling");
  }
  EXPECT_TRUE(dialling->Cursor().visible) << context << ": cursor hidden during the dialogue";

  // The time line is the text of the second mark wait: the line that the
  // second * ends.
  const std::vector<ModemSimLogLine> marks = OfKind(log, "MARK");
  ASSERT_GE(marks.size(), 2u) << dump;
  const std::optional<ModemSimMark> used = ParseModemSimMark(marks[1]);
  const std::optional<ModemSimMark> first = ParseModemSimMark(marks[0]);
  ASSERT_TRUE(used && first) << dump;
  const double set_at = ExpectClockSet(clock, *used, context);

  // The end of the window: both time lines, then the final block, which
  // scrolled the window up by its last line end.
  ExpectFixedHeader(screen, "123", diff_shown, context);
  ExpectRow(screen, 17, first->fields + " UTC *", 15, context);
  ExpectRow(screen, 18, used->fields + " UTC *", 15, context);
  EXPECT_EQ(screen.Row(19), "") << dump;
  ExpectRow(screen, 20, std::string(kDownloaded), 11, context);
  EXPECT_EQ(screen.Row(21), "") << dump;
  ExpectRow(screen, 22, std::string(kOldNew), 10, context);
  EXPECT_EQ(screen.Row(25), "") << dump;
  for (int r = 11; r <= 16; ++r) {
    for (int col = 1; col <= 80; ++col) {
      const ScreenCell& cell = screen.At(r, col);
      if (cell.text != " ") {
        EXPECT_EQ(cell.fg, 15) << context << ": echo row " << r << " column " << col;
      }
    }
  }
  EXPECT_TRUE(screen.Contains("TIME SERVICE SIMULATOR, 1200 BIT/S")) << dump;
  EXPECT_TRUE(screen.Contains("MJD DDD HHMMSS UTC, ON TIME AT THE MARK")) << dump;

  // Time and date rows: labels yellow from column 1, old values bright white
  // from column 7, new ones from column 19.
  const std::string time_row = screen.Row(23);
  const std::string date_row = screen.Row(24);
  ASSERT_EQ(time_row.size(), 26u) << dump;
  ASSERT_EQ(date_row.size(), 28u) << dump;
  EXPECT_EQ(time_row.substr(0, 6), "Time  ") << dump;
  EXPECT_EQ(time_row.substr(14, 4), "    ") << dump;
  EXPECT_EQ(date_row.substr(0, 6), "Date  ") << dump;
  EXPECT_EQ(date_row.substr(16, 2), "  ") << dump;
  for (int r : {23, 24}) {
    for (int col = 1; col <= 4; ++col) {
      EXPECT_EQ(screen.At(r, col).fg, 14) << context << " row " << r;
    }
    for (int col = 7; col <= static_cast<int>(screen.Row(r).size()); ++col) {
      if (screen.At(r, col).text != " ") {
        EXPECT_EQ(screen.At(r, col).fg, 15) << context << " row " << r << " column " << col;
      }
    }
  }
  // New: the time set, read back within the second it was set in (or the
  // next). Old: the old clock as it had run on until the setting. Both at
  // UTC plus the difference.
  const sys_seconds set_to = used->utc + std::chrono::hours{c.hours};
  const auto shown_new = ShownInstant(date_row.substr(18, 10), time_row.substr(18, 8));
  ASSERT_TRUE(shown_new.has_value()) << dump;
  EXPECT_TRUE(*shown_new == set_to || *shown_new == set_to + 1s)
      << context << ": new " << DateText(*shown_new) << " " << TimeText(*shown_new) << ", set to "
      << DateText(set_to) << " " << TimeText(set_to);
  const auto shown_old = ShownInstant(date_row.substr(6, 10), time_row.substr(6, 8));
  ASSERT_TRUE(shown_old.has_value()) << dump;
  const double old_expected =
      std::chrono::duration<double>(kOldStart.time_since_epoch()).count() + (set_at - old_set_at) +
      3600.0 * c.hours;
  const double old_shown = std::chrono::duration<double>(shown_old->time_since_epoch()).count();
  EXPECT_NEAR(old_shown, old_expected, 2.0) << context << ": old time";

  if (c.never_shown != nullptr) {
    EXPECT_EQ(run.RawOutput().find(c.never_shown), std::string::npos) << dump;
  }
  for (char control : {'\a', '\0', '\x1a'}) {
    EXPECT_EQ(run.RawOutput().find(control), std::string::npos)
        << context << ": control character " << static_cast<int>(control) << " written";
  }
  EXPECT_TRUE(TerminalRestored(run)) << context;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DialogueSuccessTest, ::testing::ValuesIn(kSuccessCases));

// ---------------------------------------------------------------------------
// Esc ends the wait it falls into with that step's outcome.

struct EscCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> sim_args;
  // The wait has begun once modemsim logged this (kind, payload start).
  const char* kind;
  const char* payload;
  std::string_view message;
  int status;
};

const EscCase kEscCases[] = {
    // The OK wait would run 5 s, the dial wait 30 s, the mark wait 10 s.
    {"InitWait", "silent", {}, "CMD", "ATV1Q0E1Z", kNoResponse, 10},
    {"DialWait", "normal", {"--dial-delay", "30"}, "CMD", "ATDT", kNoConnection, 11},
    {"MarkWait", "no-mark", {"--dial-delay", "0.2"}, "SEND", "\\r\\nCONNECT", kNoTimeData, 12},
};

// Each scenario its own test, named after it.
void PrintTo(const EscCase& c, std::ostream* os) { *os << c.name; }

class DialogueEscTest : public ::testing::TestWithParam<EscCase> {};

TEST_P(DialogueEscTest, EndsTheWaitAtOnce) {
  const EscCase& c = GetParam();
  DialogueRun d(c.scenario, c.sim_args, {"/N123"});
  ASSERT_TRUE(d.sim.Ready());
  ASSERT_TRUE(WaitForLogLine(d.sim, c.kind, c.payload, kLong)) << c.name << "\n" << d.Context();
  // Past the command's last 0.1 s pause: the wait is running.
  std::this_thread::sleep_for(300ms);
  const auto pressed = std::chrono::steady_clock::now();
  d.run->SendKeys("\x1b");
  ASSERT_TRUE(d.run->WaitForScreenText(c.message, 20s)) << c.name << "\n" << d.Context();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s) << c.name << ": not at once";
  EXPECT_EQ(d.run->Wait(10s), c.status) << c.name;
  EXPECT_TRUE(d.sim.WaitForLog("HANGUP", 10s)) << c.name << "\n" << d.Context();
  // Esc may cut a line short: the message's line end then ends that row.
  ExpectFailureMessage(d.run->CurrentScreen(), c.message, c.name, false);
  EXPECT_EQ(d.clock.Contents(), d.before) << c.name << ": clock file changed";
}

INSTANTIATE_TEST_SUITE_P(Keys, DialogueEscTest, ::testing::ValuesIn(kEscCases));

// Esc pressed in the pause before the dialogue, or while the init command is
// sent, ends the next wait, the wait for OK, although the modem's OK is
// already there when that wait begins: the key came first. Nothing is dialled.
TEST(DialogueEscBeforeTheWaitTest, EndsTheNextWaitFromItsFirstPass) {
  static const struct {
    const char* name;
    bool in_the_pause;  // else while the command is sent
  } cases[] = {{"in the pause", true}, {"while the init command is sent", false}};
  for (const auto& c : cases) {
    DialogueRun d("normal", {}, {"/N123"});
    ASSERT_TRUE(d.sim.Ready());
    if (c.in_the_pause) {
      ASSERT_TRUE(WaitForLogLine(d.sim, "OPEN", "", kLong)) << c.name << "\n" << d.Context();
      std::this_thread::sleep_for(500ms);  // of the pause's two seconds
    } else {
      ASSERT_TRUE(d.run->WaitForScreenText(kDialling, kLong)) << c.name << "\n" << d.Context();
      std::this_thread::sleep_for(300ms);  // of the ten characters' second
    }
    d.run->SendKeys("\x1b");
    EXPECT_EQ(d.run->Wait(kLong), 10) << c.name << "\n" << d.Context();
    EXPECT_TRUE(d.run->CurrentScreen().Contains(kNoResponse)) << c.name << "\n" << d.Context();
    for (const auto& line : d.sim.Log()) {
      EXPECT_FALSE(line.kind == "CMD" && line.payload.starts_with("ATDT"))
          << c.name << ": dialled after the Esc\n" << d.Context();
    }
    EXPECT_EQ(d.clock.Contents(), d.before) << c.name << ": clock file changed";
  }
}

// ---------------------------------------------------------------------------
// Midnight.

// The OK wait begins after the 2 s pause and the ten init characters with
// their 0.1 s pauses, so at least 3.0 s of the program's own clock after it
// starts. Starting the local clock at 23:59:53.5 puts that beginning at about
// 23:59:56.5: after 23:59:55, so less than the wait's 5 s before midnight and
// its deadline wraps past 86400; and 3.5 s before midnight, so that a slow
// start on a loaded machine still begins the wait on the same day (none of
// the earlier pauses wraps). A wrapped wait returns on its first pass, after
// at most one character, so the modem's OK, already on its way, is never
// seen: "No response from modem" at once instead of the dial. Local midnight
// is UTC midnight less the difference: the same UTC instant an hour away
// from it is an ordinary run.
struct MidnightCase {
  const char* name;
  std::chrono::sys_time<std::chrono::milliseconds> utc;  // the virtual clock at the start
  const char* diff;                                       // nullptr: the default
  bool near_midnight;                                     // local time 23:59:53.5
};

const auto kJune30 = std::chrono::sys_days{std::chrono::year{2025} / 6 / 30};
const MidnightCase kMidnightCases[] = {
    {"Utc", kJune30 + 23h + 59min + 53s + 500ms, nullptr, true},
    {"PlusOne", kJune30 + 22h + 59min + 53s + 500ms, "/D+1", true},
    {"MinusFive", kJune30 + 28h + 59min + 53s + 500ms, "/D-5", true},
    {"PlusOneAtUtcMidnight", kJune30 + 23h + 59min + 53s + 500ms, "/D+1", false},
};

void PrintTo(const MidnightCase& c, std::ostream* os) { *os << c.name; }

class DialogueMidnightTest : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(DialogueMidnightTest, AWaitBegunJustBeforeLocalMidnightEndsAtOnce) {
  const MidnightCase& c = GetParam();
  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::time_point(c.utc));
  const std::string before = clock.Contents();
  TerminalOptions options;
  options.env = DialogueEnv(sim, clock);
  std::vector<std::string> args = {"/N123"};
  if (c.diff != nullptr) args.emplace_back(c.diff);
  TerminalRun run(ProgramPath("telclock"), args, options);

  if (!c.near_midnight) {
    // The OK is seen and the number dialled.
    EXPECT_TRUE(WaitForLogLine(sim, "CMD", "ATDT", kLong)) << DumpLog(sim.Log());
    EXPECT_FALSE(run.CurrentScreen().Contains(kNoResponse)) << run.CurrentScreen().Dump();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(10s), 128 + SIGTERM);
    return;
  }
  ASSERT_TRUE(run.WaitForScreenText(kNoResponse, kLong))
      << DumpLog(sim.Log()) << run.CurrentScreen().Dump();
  const double shown_at = EpochNow();
  EXPECT_EQ(run.Wait(10s), 10);
  EXPECT_TRUE(sim.WaitForLog("HANGUP", 10s));
  const std::vector<ModemSimLogLine> log = sim.Log();
  const auto init = First(log, "CMD", "ATV1Q0E1Z");
  ASSERT_TRUE(init.has_value()) << DumpLog(log);
  // Midnight comes about 3.4 s after the init command's carriage return: a
  // wait that ran until then, or its 5 s, would end later than this.
  EXPECT_LT(shown_at - init->time, 2.0) << DumpLog(log);
  EXPECT_FALSE(First(log, "CMD", "ATDT").has_value()) << DumpLog(log);

  const Screen screen = run.CurrentScreen();
  const std::string row11 = screen.Row(11);
  EXPECT_TRUE(row11 == "" || row11 == "A") << "more than one character taken:\n" << screen.Dump();
  EXPECT_EQ(screen.Row(12), kNoResponse) << screen.Dump();
  ExpectFailureMessage(screen, kNoResponse, "midnight", false);
  EXPECT_EQ(clock.Contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Differences, DialogueMidnightTest, ::testing::ValuesIn(kMidnightCases));

// ---------------------------------------------------------------------------
// A stop while dialling.

TEST(DialogueStopTest, InterruptDuringTheDialHangsUpAndRestoresTheTerminal) {
  DialogueRun d("normal", {"--dial-delay", "30"}, {"/N123"});
  ASSERT_TRUE(d.sim.Ready());
  ASSERT_TRUE(WaitForLogLine(d.sim, "CMD", "ATDT", kLong)) << d.Context();
  std::this_thread::sleep_for(300ms);
  d.run->Signal(SIGINT);
  EXPECT_EQ(d.run->Wait(10s), 130);
  EXPECT_TRUE(d.sim.WaitForLog("HANGUP", 10s)) << d.Context();
  EXPECT_FALSE(First(d.sim.Log(), "SEND", "\\r\\nCONNECT").has_value()) << d.Context();
  EXPECT_TRUE(TerminalRestored(*d.run));
  EXPECT_EQ(d.clock.Contents(), d.before) << "clock file changed";
}

// ---------------------------------------------------------------------------
// Line mode: a run from cron, its output a pipe.

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DialogueLineModeTest, SetsTheClockAndWritesPlainLines) {
  ModemSimRun sim("normal", {"--start", "2025-06-15 12:00:00", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::time_point(kOldStart));
  PipeRun run(ProgramPath("telclock"), {"/N123", "/D-5"}, DialogueEnv(sim, clock));
  ASSERT_EQ(run.Wait(kLong), 0) << run.Output() << run.Errors();
  EXPECT_TRUE(sim.WaitForLog("HANGUP", 10s));
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string out = run.Output();
  const std::string context = DumpLog(log) + out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << context;
  EXPECT_EQ(out.find('\r'), std::string::npos) << context;
  ExpectReportLine(run.Errors(), "telclock", "clock set to ", sim.Path(), "line mode");

  const std::vector<ModemSimLogLine> marks = OfKind(log, "MARK");
  ASSERT_GE(marks.size(), 2u) << context;
  const std::optional<ModemSimMark> first = ParseModemSimMark(marks[0]);
  const std::optional<ModemSimMark> used = ParseModemSimMark(marks[1]);
  ASSERT_TRUE(first && used) << context;
  ExpectClockSet(clock, *used, "line mode");

  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 7u) << context;
  EXPECT_EQ(lines[0].rfind("TELCLOCK 2.0 ", 0), 0u) << context;
  const std::vector<std::string> head = {
      Separator(), "", " Using COM port: COM1", " Dialing number: 123", "Time difference: -5 hours",
      Separator()};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 7), head) << context;
  const std::vector<std::string> rest = {std::string(kDialling),
                                         "ATV1Q0E1Z",
                                         "",
                                         "OK",
                                         "ATDT123",
                                         "",
                                         "CONNECT 1200",
                                         "",
                                         "TIME SERVICE SIMULATOR, 1200 BIT/S",
                                         "MJD DDD HHMMSS UTC, ON TIME AT THE MARK",
                                         "",
                                         first->fields + " UTC *",
                                         used->fields + " UTC *",
                                         "",
                                         std::string(kDownloaded),
                                         "",
                                         std::string(kOldNew)};
  ASSERT_EQ(lines.size(), 7 + rest.size() + 2) << context;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end() - 2), rest) << context;
  const sys_seconds set_to = used->utc - 5h;
  const std::string& time_line = lines[lines.size() - 2];
  const std::string& date_line = lines[lines.size() - 1];
  EXPECT_EQ(time_line.substr(0, 6), "Time  ") << context;
  EXPECT_EQ(date_line.substr(0, 6), "Date  ") << context;
  // The old clock, 2001-02-03 04:05 UTC, is still the day before at -5.
  EXPECT_EQ(date_line.substr(6, 10), "02-02-2001") << context;
  const auto shown_new = ShownInstant(date_line.substr(18), time_line.substr(18));
  ASSERT_TRUE(shown_new.has_value()) << context;
  EXPECT_TRUE(*shown_new == set_to || *shown_new == set_to + 1s) << context;
}

// --init against the simulated modem: the design's initialisation first and
// unchanged, then the extra commands as a command of their own, each answered
// OK, then the dial; one the modem refuses ends the run as no response.
TEST(DialogueInitTest, ExtraCommandsAfterTheInitialisationThenTheDial) {
  static const struct {
    const char* commands;
    int status;
    std::vector<std::string> commands_heard;  // modemsim's CMD lines
  } cases[] = {
      {"M0L1&K0S7=60", 0, {"ATV1Q0E1Z", "ATM0L1&K0S7=60", "ATDT123"}},
      {"M7", 10, {"ATV1Q0E1Z", "ATM7"}},
  };
  for (const auto& c : cases) {
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    PipeRun run(ProgramPath("telclock"), {"/N123", std::string("--init=") + c.commands},
                DialogueEnv(sim, clock));
    EXPECT_EQ(run.Wait(kLong), c.status) << run.Output() << run.Errors();
    EXPECT_TRUE(sim.WaitForLog("HANGUP", 10s));
    std::vector<std::string> heard;
    for (const ModemSimLogLine& line : OfKind(sim.Log(), "CMD")) heard.push_back(line.payload);
    EXPECT_EQ(heard, c.commands_heard) << c.commands;
    if (c.status != 0) {
      ExpectReportLine(run.Errors(), "telclock",
                       "no response from modem: the modem answered ERROR to the --init commands "
                       "\"M7\"",
                       sim.Path(), c.commands);
    }
  }
}

}  // namespace
}  // namespace telclock::e2e
