// Faults of the line and of the machine, end to end on the modem simulator:
// the modem unplugged while the call is dialled or while the mark is awaited,
// a flood during the pause and during a wait, a line without end, noise and
// high bytes in the time line, a date the clock refuses, a clock file that
// cannot be written or holds garbage, and a port another program holds.
//
// Every run ends as designed with its exit status and its one report line on
// standard error (a file here), leaves the terminal usable, never lets a
// control byte through to the terminal, and leaves the clock file untouched
// byte for byte or holding exactly what was set. The programs' local time is
// UTC plus the hour difference; the clock file counts UTC.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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

constexpr Duration kRunLimit = 100s;  // the longest run waits 45 s for CONNECT
constexpr std::string_view kDialling = "Now dialing time service...";
constexpr std::string_view kDownloaded = "Downloaded time and date successfully.";

// The virtual clock at the start of every run: a day and an hour far from the
// service's, so that a clock left alone never passes for one that was set.
const std::chrono::sys_seconds kOldClock =
    std::chrono::sys_days{std::chrono::year{2030} / 5 / 17} + 10h;

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TrapLine(int code) {
  return "Error " + std::to_string(code) + " has occurred! Program operation terminated.";
}

// ---------------------------------------------------------------------------
// What the terminal must show for a byte received from the line.

// Code page 437, 80h to FFh.
constexpr const char* kCp437High[128] = {
    "\u00c7", "\u00fc", "\u00e9", "\u00e2", "\u00e4", "\u00e0", "\u00e5", "\u00e7",  // 80
    "\u00ea", "\u00eb", "\u00e8", "\u00ef", "\u00ee", "\u00ec", "\u00c4", "\u00c5",  // 88
    "\u00c9", "\u00e6", "\u00c6", "\u00f4", "\u00f6", "\u00f2", "\u00fb", "\u00f9",  // 90
    "\u00ff", "\u00d6", "\u00dc", "\u00a2", "\u00a3", "\u00a5", "\u20a7", "\u0192",  // 98
    "\u00e1", "\u00ed", "\u00f3", "\u00fa", "\u00f1", "\u00d1", "\u00aa", "\u00ba",  // A0
    "\u00bf", "\u2310", "\u00ac", "\u00bd", "\u00bc", "\u00a1", "\u00ab", "\u00bb",  // A8
    "\u2591", "\u2592", "\u2593", "\u2502", "\u2524", "\u2561", "\u2562", "\u2556",  // B0
    "\u2555", "\u2563", "\u2551", "\u2557", "\u255d", "\u255c", "\u255b", "\u2510",  // B8
    "\u2514", "\u2534", "\u252c", "\u251c", "\u2500", "\u253c", "\u255e", "\u255f",  // C0
    "\u255a", "\u2554", "\u2569", "\u2566", "\u2560", "\u2550", "\u256c", "\u2567",  // C8
    "\u2568", "\u2564", "\u2565", "\u2559", "\u2558", "\u2552", "\u2553", "\u256b",  // D0
    "\u256a", "\u2518", "\u250c", "\u2588", "\u2584", "\u258c", "\u2590", "\u2580",  // D8
    "\u03b1", "\u00df", "\u0393", "\u03c0", "\u03a3", "\u03c3", "\u00b5", "\u03c4",  // E0
    "\u03a6", "\u0398", "\u03a9", "\u03b4", "\u221e", "\u03c6", "\u03b5", "\u2229",  // E8
    "\u2261", "\u00b1", "\u2265", "\u2264", "\u2320", "\u2321", "\u00f7", "\u2248",  // F0
    "\u00b0", "\u2219", "\u00b7", "\u221a", "\u207f", "\u00b2", "\u25a0", "\u00a0",  // F8
};

std::string Glyph(unsigned char c) {
  if (c >= 0x80) return kCp437High[c - 0x80];
  if (c == 0x7f) return "\u2302";
  return std::string(1, static_cast<char>(c));
}

// The rows the echo of a received text gives from column 1: control
// characters dropped, each CR starting a new row (none after the last CR).
std::vector<std::string> EchoRows(std::string_view received) {
  std::vector<std::string> rows(1);
  for (const char byte : received) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\r') {
      rows.emplace_back();
    } else if (c >= 32) {
      rows.back() += Glyph(c);
    }
  }
  if (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  return rows;
}

// The first row r such that rows r, r+1, ... show `rows`; 0 when none does.
int FindRows(const Screen& screen, const std::vector<std::string>& rows) {
  for (int r = 1; r + static_cast<int>(rows.size()) - 1 <= screen.Rows(); ++r) {
    bool all = true;
    for (size_t i = 0; i < rows.size() && all; ++i) {
      all = screen.Row(r + static_cast<int>(i)) == rows[i];
    }
    if (all) return r;
  }
  return 0;
}

// Where the output holds a byte that a terminal takes as a control and that
// none of the program's own drawing explains, described; empty when there is
// none. The program's drawing is ESC sequences, CR and LF, and UTF-8 text;
// anything else (another C0 control, DEL, a C1 control raw or in UTF-8, bytes
// that are no UTF-8) can only have come from the line.
std::string StrayControl(std::string_view out) {
  auto at = [&](size_t i, const char* what) {
    return std::string(what) + " at byte " + std::to_string(i) + " of " +
           std::to_string(out.size());
  };
  for (size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      if (i + 1 < out.size() && out[i + 1] == '[') {
        size_t j = i + 2;
        while (j < out.size() && out[j] >= 0x20 && out[j] <= 0x3f) ++j;
        if (j >= out.size() || out[j] < 0x40 || out[j] > 0x7e) return at(i, "broken CSI");
        i = j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return at(i, "C0 control or DEL");
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || i + length > out.size()) return at(i, "no UTF-8");
    uint32_t code = c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(out[i + k]);
      if ((next & 0xc0) != 0x80) return at(i, "no UTF-8");
      code = code << 6 | (next & 0x3f);
    }
    if (code >= 0x80 && code <= 0x9f) return at(i, "C1 control");
    i += length;
  }
  return {};
}

// A program run on the terminal with its standard error in a file of its
// own (a shell that hands the terminal on and execs it), so that the run can
// be checked to have written nothing there: no sanitizer report, no crash,
// no last-resort message.
class WatchedRun {
 public:
  WatchedRun(const char* program, const std::vector<std::string>& args,
             const TerminalOptions& options)
      : errors_(dir_.File("stderr")) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>'" + errors_ + "'",
                                      ProgramPath(program)};
    shell.insert(shell.end(), args.begin(), args.end());
    run_ = std::make_unique<TerminalRun>("/bin/sh", shell, options);
  }
  TerminalRun& operator*() { return *run_; }
  TerminalRun* operator->() { return run_.get(); }
  // What the program wrote on standard error.
  std::string Errors() const {
    std::ifstream in(errors_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::string errors_;
  std::unique_ptr<TerminalRun> run_;
};

// ---------------------------------------------------------------------------
// Reading modemsim's log.

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

// The n-th (0-based) line of the kind whose payload holds the text.
std::optional<ModemSimLogLine> Nth(const std::vector<ModemSimLogLine>& log, std::string_view kind,
                                   int n = 0, std::string_view holding = {}) {
  for (const auto& line : log) {
    if (line.kind == kind && line.payload.find(holding) != std::string::npos && n-- == 0) {
      return line;
    }
  }
  return std::nullopt;
}

// What the simulator sent for the second mark wait, which gives the time
// line: what came between the first time line and the second, and the second
// up to the CR after its `*`. The second line is logged as a MARK only (the
// program hangs up before its LF is out), so its text is the first one's with
// the fields of its own mark.
std::optional<std::string> SentForTimeLine(const std::vector<ModemSimLogLine>& log) {
  const std::optional<ModemSimLogLine> mark0 = Nth(log, "MARK", 0);
  const std::optional<ModemSimLogLine> mark1 = Nth(log, "MARK", 1);
  if (!mark0 || !mark1) return std::nullopt;
  std::optional<std::string> line;
  std::string between;
  for (const auto& entry : log) {
    if (entry.kind != "SEND") continue;
    const std::string bytes = Unescape(entry.payload);
    const bool timed = bytes.find('*') != std::string::npos;
    if (!line) {
      if (timed) line = bytes;
    } else if (timed) {
      break;
    } else {
      between += bytes;
    }
  }
  // "<instant> MJD DDD HHMMSS": the fields from the first blank on.
  const std::string fields = mark1->payload.substr(mark1->payload.find(' ') + 1);
  if (!line || fields.size() > line->size()) return std::nullopt;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] >= '0' && fields[i] <= '9') (*line)[i] = fields[i];
  }
  const size_t cr = line->find('\r', line->find('*'));
  if (cr == std::string::npos) return std::nullopt;
  return between + line->substr(0, cr + 1);
}

// ---------------------------------------------------------------------------
// The clock file.

// A folder in which no file can be made any more, for as long as the object
// lives: for root, whom permissions do not stop, through the file system's
// immutable flag; for anyone else by taking away the write permission.
class FrozenFolder {
 public:
  explicit FrozenFolder(std::string path) : path_(std::move(path)) {
    if (geteuid() == 0) {
      fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
      }
    } else {
      read_only_ = chmod(path_.c_str(), 0555) == 0;
    }
    // Only a folder that really refuses a new file will do.
    const std::string probe = path_ + "/probe";
    const int made = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made >= 0) {
      close(made);
      unlink(probe.c_str());
    } else {
      frozen_ = true;
    }
  }
  ~FrozenFolder() {
    if (immutable_) {
      int flags = 0;
      if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) close(fd_);
    if (read_only_) chmod(path_.c_str(), 0755);
  }
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  bool frozen() const { return frozen_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool immutable_ = false;
  bool read_only_ = false;
  bool frozen_ = false;
};

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// ---------------------------------------------------------------------------
// One run of a program on the simulated modem.

enum class ClockFile {
  kGood,      // a good offset: the virtual clock reads kOldClock
  kGarbage,   // a file that holds no offset
  kReadOnly,  // a good offset in a folder where no new file can be made
};

enum class ClockEnd {
  kUntouched,  // byte for byte as it was
  kTimeOnly,   // the time of day of the time line set, the date as it was
  kSet,        // the time and date of the time line
};

// A wait that ran to its time limit: from the first log line of the kind
// (holding the text) to the program's end.
struct TimeLimit {
  const char* kind = nullptr;
  const char* holding = "";
  double seconds = 0;
};

struct Fault;

// What a finished run leaves for the checks.
struct Outcome {
  const Fault& fault;
  Screen screen;
  std::string raw;
  std::vector<ModemSimLogLine> log;
  int hours = 0;  // the hour difference of the run
};

struct Fault {
  const char* name;
  const char* program;
  const char* scenario;
  std::vector<std::string> sim_args;  // after --dial-delay 0.1, which they may override
  std::vector<std::string> args;
  ClockFile clock_file;
  // The last text written: a failure message of the dialogue window in light
  // red, or the error trap's line in blinking light red on trap_row.
  std::string message;
  int status;    // the exit status: the trap's code, the failure's, or 0 for a set clock
  int trap_row;  // 0 for a failure message
  ClockEnd clock_end;
  TimeLimit limit;
  void (*check)(const Outcome&) = nullptr;  // what else the scenario must show
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Rows 1 to 10 as the dialogue left them, or, for a trap before the dialogue,
// scrolled up by one with the title line gone.
void ExpectHeaderRows(const Screen& screen, const Fault& f) {
  if (f.trap_row == 23) {
    EXPECT_EQ(screen.Row(1), Separator()) << screen.Dump();
    EXPECT_EQ(screen.Row(9), Separator()) << screen.Dump();
    EXPECT_FALSE(screen.Contains(Texts(f.program).title_left)) << screen.Dump();
    EXPECT_EQ(screen.Row(24), "") << screen.Dump();
    return;
  }
  ExpectHeader(screen, Texts(f.program), f.name);
  EXPECT_EQ(screen.Row(8), kDialling) << screen.Dump();
  EXPECT_EQ(screen.Row(10), Separator()) << screen.Dump();
}

// The message row: the trap's line on its row, all of it blinking light red;
// a failure message on the lowest written row of the window, light red.
void ExpectMessage(const Screen& screen, const Fault& f) {
  if (f.clock_end == ClockEnd::kSet) return;  // no message: the summary instead
  int row = f.trap_row;
  if (row == 0) {
    for (int r = 11; r <= 25; ++r) {
      if (screen.Row(r) == f.message) row = r;
    }
    ASSERT_NE(row, 0) << "no row holds \"" << f.message << "\"\n" << screen.Dump();
    for (int r = row + 1; r <= 24; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r;
  }
  ASSERT_EQ(screen.Row(row), f.message) << "row " << row << "\n" << screen.Dump();
  for (int c = 1; c <= static_cast<int>(f.message.size()); ++c) {
    const ScreenCell& cell = screen.At(row, c);
    if (cell.text == " ") continue;
    if (cell.fg != 12 || cell.blink != (f.trap_row != 0) || cell.bg != 0) {
      ADD_FAILURE() << "row " << row << " column " << c << ": colour " << cell.fg
                    << (cell.blink ? " blinking" : "") << " on " << cell.bg;
      break;
    }
  }
  EXPECT_EQ(screen.Cursor().col, 1);
  EXPECT_GT(screen.Cursor().row, row);
}

// The positive remainder of a division by 86400: the time of day.
double TimeOfDay(double seconds) { return seconds - std::floor(seconds / 86400) * 86400; }

std::string Digits2(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The summary of a clock that was set: the old clock (a few seconds after
// kOldClock) beside the time and date of the time line, both at UTC plus the
// difference.
void ExpectSummary(const Outcome& o) {
  const std::optional<ModemSimLogLine> line = Nth(o.log, "MARK", 1);
  ASSERT_TRUE(line.has_value()) << "no second mark in the log";
  const std::optional<ModemSimMark> mark = ParseModemSimMark(*line);
  ASSERT_TRUE(mark.has_value()) << line->payload;
  const std::chrono::sys_seconds local{mark->utc + std::chrono::hours(o.hours)};
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{local - day};
  const std::string new_time = Digits2(static_cast<int>(time.hours().count())) + ":" +
                               Digits2(static_cast<int>(time.minutes().count())) + ":" +
                               Digits2(static_cast<int>(time.seconds().count()));
  const std::string new_date = Digits2(static_cast<int>(static_cast<unsigned>(date.month()))) +
                               "-" + Digits2(static_cast<int>(static_cast<unsigned>(date.day()))) +
                               "-" + std::to_string(static_cast<int>(date.year()));

  const std::chrono::sys_seconds old_local = kOldClock + std::chrono::hours{o.hours};
  const auto old_day = std::chrono::floor<std::chrono::days>(old_local);
  const std::chrono::year_month_day old_date{old_day};
  const std::chrono::hh_mm_ss old_time{old_local - old_day};
  // The old clock ran on for some seconds before the setting: the tens of its
  // minutes stay.
  const std::string old_time_head = "Time  " + Digits2(static_cast<int>(old_time.hours().count())) +
                                    ":" + std::to_string(old_time.minutes().count() / 10);
  const std::string old_date_text =
      Digits2(static_cast<int>(static_cast<unsigned>(old_date.month()))) + "-" +
      Digits2(static_cast<int>(static_cast<unsigned>(old_date.day()))) + "-" +
      std::to_string(static_cast<int>(old_date.year()));

  const Screen& screen = o.screen;
  int row = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r) == kDownloaded) row = r;
  }
  ASSERT_NE(row, 0) << screen.Dump();
  ASSERT_LE(row, 21) << screen.Dump();
  ExpectRow(screen, row, std::string(kDownloaded), 11, o.fault.name);
  EXPECT_EQ(screen.Row(row + 1), "") << screen.Dump();
  EXPECT_EQ(screen.Row(row + 2), "         Old         New");
  const std::string time_row = screen.Row(row + 3);
  EXPECT_TRUE(time_row.starts_with(old_time_head) && time_row.ends_with("    " + new_time) &&
              time_row.size() == 26)
      << "time row \"" << time_row << "\", the old time begins " << old_time_head
      << ", the new time is " << new_time;
  EXPECT_EQ(screen.Row(row + 4), "Date  " + old_date_text + "  " + new_date);
  EXPECT_EQ(screen.Cursor().col, 1);
  EXPECT_GT(screen.Cursor().row, row + 4);
}

// The clock file as the end leaves it. `before` is its content at the start,
// `old_offset` the offset that gave kOldClock.
void ExpectClock(const Outcome& o, const VirtualClockFile& clock, const std::string& before,
                 std::chrono::nanoseconds old_offset) {
  const std::string folder = std::filesystem::path(clock.Path()).parent_path().string();
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"clock"})
      << "the clock's folder holds more than its file";
  if (o.fault.clock_end == ClockEnd::kUntouched) {
    EXPECT_EQ(clock.Contents(), before) << "the clock file changed";
    return;
  }
  // The time line's mark: the second one, the first ends the header.
  const std::optional<ModemSimLogLine> line = Nth(o.log, "MARK", 1);
  ASSERT_TRUE(line.has_value()) << "no second mark in the log";
  const std::optional<ModemSimMark> mark = ParseModemSimMark(*line);
  ASSERT_TRUE(mark.has_value()) << line->payload;
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << "the clock file holds \"" << clock.Contents() << "\"";
  EXPECT_EQ(clock.Contents(), std::to_string(offset->count()) + "\n");

  // What the clock read at the mark, by the file, and what it should read,
  // both as local time (UTC plus the difference).
  const double local = o.hours * 3600.0;
  const double read = mark->at + std::chrono::duration<double>(*offset).count() + local;
  double wanted = static_cast<double>(mark->utc.time_since_epoch().count()) + local;
  if (o.fault.clock_end == ClockEnd::kTimeOnly) {
    // The time of day from the line on the day the old clock showed.
    const double old_read =
        mark->at + std::chrono::duration<double>(old_offset).count() + local;
    wanted = old_read - TimeOfDay(old_read) + TimeOfDay(wanted);
  }
  // The clock is set to the whole second of the line once the line has come
  // in, so it reads a little behind the line at the mark, never ahead.
  EXPECT_GE(wanted - read, 0.0) << "the clock reads " << read << ", the line gives " << wanted;
  EXPECT_LT(wanted - read, 1.5) << "the clock reads " << read << ", the line gives " << wanted;
}

// How the report line of a run that ended with `status` begins.
std::string ReportOpening(int status) {
  switch (status) {
    case 0: return "clock set to ";
    case 11: return "no connection: ";
    case 12: return "no time data: ";
    default: return "error " + std::to_string(status) + ": ";
  }
}

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, EndsAsDesigned) {
  const Fault& f = GetParam();
  std::vector<std::string> sim_args = {"--dial-delay", "0.1"};
  sim_args.insert(sim_args.end(), f.sim_args.begin(), f.sim_args.end());
  ModemSimRun sim(f.scenario, sim_args);
  ASSERT_TRUE(sim.Ready());

  VirtualClockFile clock;
  clock.SetNow(kOldClock);
  const std::chrono::nanoseconds old_offset = clock.Offset().value_or(0ns);
  if (f.clock_file == ClockFile::kGarbage) clock.SetContents("garbage\n");
  std::unique_ptr<FrozenFolder> frozen;
  if (f.clock_file == ClockFile::kReadOnly) {
    frozen =
        std::make_unique<FrozenFolder>(std::filesystem::path(clock.Path()).parent_path().string());
    if (!frozen->frozen()) GTEST_SKIP() << "no way here to make a folder refuse new files";
  }
  const std::string before = clock.Contents();

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  WatchedRun watched(f.program, f.args, options);
  TerminalRun& run = *watched;
  const int status = run.Wait(kRunLimit);
  const double ended = EpochNow();

  // The simulator ends when the program's side hangs up or when it vanished.
  // A clock file that the run cannot use ends it before the port is opened.
  const bool opens_port = f.clock_file == ClockFile::kGood;
  if (opens_port) {
    EXPECT_EQ(sim.Wait(10s), 0) << "the simulator did not end: the port was not released";
  } else {
    sim.Stop();
  }
  Outcome o{f, run.CurrentScreen(), run.RawOutput(), sim.Log()};
  for (const std::string& a : f.args) {
    if (a.starts_with("/D")) o.hours = std::stoi(a.substr(2));
  }
  EXPECT_EQ(status, f.status) << o.screen.Dump();
  // A run that never opened the port has no device to name.
  ExpectReportLine(watched.Errors(), f.program, ReportOpening(f.status),
                   opens_port ? sim.Path() : std::string(), f.name);
  EXPECT_EQ(StrayControl(o.raw), "");
  EXPECT_TRUE(TerminalRestored(run));
  ExpectHeaderRows(o.screen, f);
  ExpectMessage(o.screen, f);
  if (f.clock_end == ClockEnd::kSet) ExpectSummary(o);
  frozen.reset();
  ExpectClock(o, clock, before, old_offset);

  EXPECT_EQ(Nth(o.log, "OPEN").has_value(), opens_port)
      << (opens_port ? "the port was never opened" : "the port was opened");
  if (f.limit.kind != nullptr) {
    const std::optional<ModemSimLogLine> from = Nth(o.log, f.limit.kind, 0, f.limit.holding);
    ASSERT_TRUE(from.has_value()) << "no " << f.limit.kind << " " << f.limit.holding
                                  << " in the log";
    // The log's instant is the simulator's, which a busy machine can make
    // late, so the run can seem a little shorter than it was; the waits'
    // exact lengths are the dialogue's unit tests' to check.
    EXPECT_GE(ended - from->time, f.limit.seconds - 1.0) << "the wait ended before its limit";
    EXPECT_LT(ended - from->time, f.limit.seconds + 20) << "the wait ran far past its limit";
  }
  if (f.check != nullptr) f.check(o);
}

// ---------------------------------------------------------------------------
// What each scenario shows besides its end.

// The modem vanished after echoing the dial command: what it sent until then
// was shown, and nothing came after it.
void DialEchoShown(const Outcome& o) {
  EXPECT_TRUE(Nth(o.log, "VANISH").has_value());
  const int row = FindRows(o.screen, {"ATDT" + std::string(TELCLOCK_DEFAULT_NUMBER), ""});
  EXPECT_NE(row, 0) << o.screen.Dump();
  EXPECT_FALSE(o.screen.Contains("CONNECT"));
}

// The modem vanished after the first mark: the first time line was shown,
// and the run waited out the second mark alone.
void FirstMarkShown(const Outcome& o) {
  EXPECT_TRUE(Nth(o.log, "VANISH").has_value());
  const std::optional<ModemSimLogLine> first = Nth(o.log, "SEND", 0, "*");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(FindRows(o.screen, EchoRows(Unescape(first->payload))), 0) << o.screen.Dump();
  EXPECT_FALSE(Nth(o.log, "MARK", 1).has_value());
}

// The flood came during the 2 s pause, before the program said anything to
// the modem, and the program ended there: it never sent the modem a command.
void FloodInPauseEnded(const Outcome& o) {
  EXPECT_TRUE(Nth(o.log, "SEND", 0, "0123456789").has_value()) << "no flood was sent";
  EXPECT_FALSE(Nth(o.log, "RX").has_value()) << "the program went on to talk to the modem";
}

// The flood right behind CONNECT ended the run at once: the service's header
// that followed it was never read.
void FloodInWaitEnded(const Outcome& o) {
  EXPECT_NE(FindRows(o.screen, {"CONNECT 1200"}), 0) << o.screen.Dump();
  EXPECT_FALSE(o.screen.Contains("TIME SERVICE")) << o.screen.Dump();
}

// The flood was thrown away with the rest of what came during the pause: not
// one of its lines reached the screen.
void FloodInPauseDropped(const Outcome& o) {
  const std::optional<ModemSimLogLine> flood = Nth(o.log, "SEND", 0, "0123456789");
  ASSERT_TRUE(flood.has_value()) << "no flood was sent";
  const std::optional<ModemSimLogLine> command = Nth(o.log, "RX");
  ASSERT_TRUE(command.has_value());
  EXPECT_LT(flood->time, command->time) << "the flood did not come during the pause";
  const std::string first_line = Unescape(flood->payload).substr(0, 62);
  EXPECT_EQ(o.raw.find(first_line), std::string::npos) << "the flood was shown";
}

// The flood came right after CONNECT; all of it was kept and shown, line by
// line in order, before the service's header.
void FloodShown(const Outcome& o) {
  const std::optional<ModemSimLogLine> flood = Nth(o.log, "SEND", 0, "0123456789");
  ASSERT_TRUE(flood.has_value()) << "no flood was sent";
  std::string text = Unescape(flood->payload);
  size_t from = o.raw.find("CONNECT 1200");
  ASSERT_NE(from, std::string::npos);
  int lines = 0;
  for (const std::string& line : EchoRows(text)) {
    from = o.raw.find(line, from);
    ASSERT_NE(from, std::string::npos) << "flood line " << lines << " was not shown: " << line;
    ++lines;
  }
  EXPECT_EQ(lines, 16);
  EXPECT_NE(o.raw.find("TIME SERVICE SIMULATOR", from), std::string::npos);
}

// Letters without a line end fill the window row after row, each row going on
// with the letter after the last one of the row above it; no mark came.
void LettersFillTheWindow(const Outcome& o) {
  int full_rows = 0;
  std::string previous;
  for (int r = 11; r <= 25; ++r) {
    const std::string row = o.screen.Row(r);
    const bool letters =
        !row.empty() && row.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    if (!letters) {
      previous.clear();
      continue;
    }
    if (!previous.empty()) {
      EXPECT_EQ(row.front(), 'A' + (previous.back() - 'A' + 1) % 26) << "row " << r;
      EXPECT_EQ(previous.size(), 80u) << "row " << r - 1 << " ended early";
    }
    if (row.size() == 80) ++full_rows;
    previous = row;
  }
  EXPECT_GE(full_rows, 10) << o.screen.Dump();
  EXPECT_FALSE(o.screen.Contains("*")) << o.screen.Dump();
  EXPECT_FALSE(Nth(o.log, "MARK").has_value());
}

// The echo of the time line: what the simulator sent for it, without its
// control characters, in code page 437.
void TimeLineShown(const Outcome& o) {
  const std::optional<std::string> sent = SentForTimeLine(o.log);
  ASSERT_TRUE(sent.has_value()) << "no time line in the log";
  const std::vector<std::string> rows = EchoRows(*sent);
  // The error trap writes its line over row 24, where the echo may have ended.
  std::vector<std::string> under_trap = rows;
  under_trap.back() = o.fault.message;
  const bool shown = FindRows(o.screen, rows) != 0 ||
                     (o.fault.trap_row == 24 &&
                      FindRows(o.screen, under_trap) == 25 - static_cast<int>(rows.size()));
  EXPECT_TRUE(shown) << "expected the rows\n"
                     << ::testing::PrintToString(rows) << "\n"
                     << o.screen.Dump();
}

// The header's bell, NUL and 1Ah were dropped from its lines, LF too; the
// two FFh and every byte 80h-FFh were shown as their glyphs, wrapping at
// column 80; the time line came through clean.
void HighBytesShown(const Outcome& o) {
  std::string glyphs = Glyph(0xff) + Glyph(0xff);
  for (int c = 0x80; c <= 0xff; ++c) glyphs += Glyph(static_cast<unsigned char>(c));
  // 130 glyphs: 80 on one row, 50 on the next. Find the split in bytes.
  size_t split = 0;
  for (int n = 0; n < 80; ++n) {
    do {
      ++split;
    } while (split < glyphs.size() && (glyphs[split] & 0xc0) == 0x80);
  }
  const std::vector<std::string> rows = {"TIME SERVICE SIMULATOR, 1200 BIT/S",
                                         "MJD DDD HHMMSS UTC, ON TIME AT THE MARK",
                                         glyphs.substr(0, split), glyphs.substr(split)};
  EXPECT_NE(FindRows(o.screen, rows), 0) << o.screen.Dump();
  TimeLineShown(o);
}

// The service's own line is shown; it is the line the clock came from.
void RefusedLineShown(const Outcome& o) {
  TimeLineShown(o);
  EXPECT_FALSE(o.screen.Contains(kDownloaded));
}

void NothingDialled(const Outcome& o) {
  EXPECT_FALSE(Nth(o.log, "CMD").has_value()) << "the program talked to the modem";
  EXPECT_FALSE(Nth(o.log, "OPEN").has_value()) << "the port was opened";
}

const std::string kNoConnection = "No connection";
const std::string kNoTimeData = "Connection error - no time data received";

const Fault kFaults[] = {
    // The modem unplugged 5 s into the dial wait (its echo of the dial
    // command shown by then): silence until the 45 s limit, from the CR.
    {"TelclockVanishWhileDialling", "telclock", "vanish-dial", {"--dial-delay", "5"}, {},
     ClockFile::kGood, kNoConnection, 11, 0, ClockEnd::kUntouched, {"CMD", "ATDT", 45}, DialEchoShown},
    {"TelclkfdVanishWhileDialling", "telclkfd", "vanish-dial", {"--dial-delay", "5"}, {},
     ClockFile::kGood, kNoConnection, 11, 0, ClockEnd::kUntouched, {"CMD", "ATDT", 45}, DialEchoShown},
    // Unplugged half a second after the first mark: the second mark wait
    // runs out its 10 s.
    {"TelclockVanishWhileAwaitingTheMark", "telclock", "vanish-mark", {}, {}, ClockFile::kGood,
     kNoTimeData, 12, 0, ClockEnd::kUntouched, {"MARK", "", 10}, FirstMarkShown},
    {"TelclkfdVanishWhileAwaitingTheMark", "telclkfd", "vanish-mark", {}, {}, ClockFile::kGood,
     kNoTimeData, 12, 0, ClockEnd::kUntouched, {"MARK", "", 10}, FirstMarkShown},
    // 1024 characters during the 2 s pause overflow telclock's 512-character
    // receive queue: error 69 as the pause's discarding reads, before the
    // dialogue window, so on row 23. telclkfd's driver holds 4096 and throws
    // the lot away at DiscardInput; its run goes on and sets the clock.
    {"TelclockFloodDuringThePause", "telclock", "flood-open", {}, {}, ClockFile::kGood,
     TrapLine(69), 69, 23, ClockEnd::kUntouched, {}, FloodInPauseEnded},
    {"TelclkfdFloodDuringThePause", "telclkfd", "flood-open", {}, {}, ClockFile::kGood,
     "", 0, 0, ClockEnd::kSet, {}, FloodInPauseDropped},
    // The same flood in the first mark wait: telclock's queue overflows there
    // (row 24); telclkfd keeps and shows all of it and sets the clock.
    {"TelclockFloodDuringAWait", "telclock", "flood", {}, {}, ClockFile::kGood, TrapLine(69), 69, 24,
     ClockEnd::kUntouched, {}, FloodInWaitEnded},
    {"TelclkfdFloodDuringAWait", "telclkfd", "flood", {}, {}, ClockFile::kGood, "", 0, 0,
     ClockEnd::kSet, {}, FloodShown},
    // 3000 letters without a CR after CONNECT: the first mark wait gathers
    // them until its 10 s limit and finds no mark.
    {"TelclockLineWithoutEnd", "telclock", "long-line", {}, {}, ClockFile::kGood, kNoTimeData, 12, 0,
     ClockEnd::kUntouched, {"SEND", "CONNECT", 10}, LettersFillTheWindow},
    // Control characters and every byte 80h-FFh in the header: the glyphs are
    // shown, the controls dropped, and the clean time line sets the clock.
    {"TelclockControlAndHighBytes", "telclock", "control", {}, {"/D+2"}, ClockFile::kGood, "", 0, 0,
     ClockEnd::kSet, {}, HighBytesShown},
    {"TelclkfdControlAndHighBytes", "telclkfd", "control", {}, {"/D+2"}, ClockFile::kGood, "", 0, 0,
     ClockEnd::kSet, {}, HighBytesShown},
    // High bytes (FFh among them) where the time line has blanks: the fields
    // keep their columns and the clock is set from them.
    {"TelclockHighBytesInTheTimeLine", "telclock", "high-bytes", {}, {"/D-3"}, ClockFile::kGood,
     "", 0, 0, ClockEnd::kSet, {}, TimeLineShown},
    {"TelclkfdHighBytesInTheTimeLine", "telclkfd", "high-bytes", {}, {"/D-3"}, ClockFile::kGood,
     "", 0, 0, ClockEnd::kSet, {}, TimeLineShown},
    // Noise ahead of the time line moves its fields out of their columns: the
    // clock refuses the time text, error 5, and nothing is set.
    {"TelclockNoiseInTheTimeLine", "telclock", "noise", {}, {}, ClockFile::kGood, TrapLine(5), 5, 24,
     ClockEnd::kUntouched, {}, RefusedLineShown},
    // 00:00:xx UTC on 1 January 1993 less 4 hours: the time 20:00:xx is set,
    // then the date 01-00-1993 is refused.
    {"TelclockRefusedDate", "telclock", "normal", {"--start", "1993-01-01 00:00:05"}, {"/D-4"},
     ClockFile::kGood, TrapLine(5), 5, 24, ClockEnd::kTimeOnly, {}, RefusedLineShown},
    {"TelclkfdRefusedDate", "telclkfd", "normal", {"--start", "1993-01-01 00:00:05"}, {"/D-4"},
     ClockFile::kGood, TrapLine(5), 5, 24, ClockEnd::kTimeOnly, {}, RefusedLineShown},
    // The clock file's folder takes no new file, so the new offset could not
    // be written: error 75 before the port is opened, and the file as it was.
    {"TelclockClockFileUnwritable", "telclock", "normal", {}, {}, ClockFile::kReadOnly,
     TrapLine(75), 75, 23, ClockEnd::kUntouched, {}, NothingDialled},
    {"TelclkfdClockFileUnwritable", "telclkfd", "normal", {}, {}, ClockFile::kReadOnly,
     TrapLine(75), 75, 23, ClockEnd::kUntouched, {}, NothingDialled},
    // A clock file with garbage in it: error 75 before the port is opened.
    {"TelclockClockFileCorrupt", "telclock", "normal", {}, {}, ClockFile::kGarbage, TrapLine(75), 75,
     23, ClockEnd::kUntouched, {}, NothingDialled},
    {"TelclkfdClockFileCorrupt", "telclkfd", "normal", {}, {}, ClockFile::kGarbage, TrapLine(75), 75,
     23, ClockEnd::kUntouched, {}, NothingDialled},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                           return std::string(param.param.name);
                         });

// A second program on a port that a first one holds: the first took the
// device for exclusive use (its lock file) before it opened it, so the second
// is refused before it opens the device (telclock: error 68 through the trap,
// during the bring-up, so on row 23 with the title line scrolled away;
// telclkfd: its FOSSIL bring-up message), never touches the line, and the
// first goes on undisturbed.
TEST(HeldPortTest, SecondProgramIsRefusedThePort) {
  static const struct Case {
    const char* holder;
    const char* second;
    int row;
    const char* message;
  } cases[] = {
      {"telclock", "telclock", 23, "Error 68 has occurred! Program operation terminated."},
      {"telclkfd", "telclock", 23, "Error 68 has occurred! Program operation terminated."},
      // The port number is written with its sign blank and a blank after it;
      // the row ends there.
      {"telclock", "telclkfd", 13, "Error initializing FOSSIL port 0"},
  };
  for (const Case& c : cases) {
    const std::string context = std::string(c.second) + " on the port " + c.holder + " holds";
    SilentLine line;
    VirtualClockFile clock;
    clock.SetNow(kOldClock);
    const std::string before = clock.Contents();
    TerminalOptions options;
    options.env = PortsTo(line.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    options.env.emplace_back("TZ", "UTC");

    TerminalRun holder(ProgramPath(c.holder), {}, options);
    ASSERT_TRUE(holder.WaitForRowText(8, kDialling, 30s)) << context << "\n"
                                                          << holder.CurrentScreen().Dump();
    const std::string held = line.Received();  // what the holder has sent so far
    const int opens = line.Opens();

    WatchedRun watched(c.second, {}, options);
    TerminalRun& second = *watched;
    EXPECT_EQ(second.Wait(20s), 68) << context << ": the port is in use";
    const Screen screen = second.CurrentScreen();
    const std::string raw = second.RawOutput();
    const std::string errors = watched.Errors();
    ExpectReportLine(errors, c.second,
                     std::string_view(c.second) == "telclock" ? "error 68: "
                                                              : "error initializing FOSSIL port 0: ",
                     line.Path() + ": held by another program", context);
    EXPECT_EQ(StrayControl(raw), "") << context;
    EXPECT_TRUE(TerminalRestored(second)) << context;
    EXPECT_EQ(screen.Row(c.row), c.message) << context << "\n" << screen.Dump();
    for (int col = 1; col < static_cast<int>(std::string_view(c.message).size()); ++col) {
      const ScreenCell& cell = screen.At(c.row, col);
      if (cell.text != " " && (cell.fg != 12 || !cell.blink)) {
        ADD_FAILURE() << context << ": column " << col << " colour " << cell.fg
                      << (cell.blink ? " blinking" : " steady");
        break;
      }
    }
    if (c.row == 23) {
      EXPECT_EQ(screen.Row(1), Separator()) << context << "\n" << screen.Dump();
      EXPECT_FALSE(screen.Contains(Texts(c.second).title_left)) << context;
    } else {
      ExpectHeader(screen, Texts(c.second), context);
      EXPECT_FALSE(screen.Contains(kDialling)) << context;
    }
    EXPECT_GT(screen.Cursor().row, c.row) << context;
    EXPECT_EQ(screen.Cursor().col, 1) << context;
    EXPECT_EQ(line.Opens(), opens) << context << ": the second program opened the port";

    // The holder still has the line to itself and carries on with its dialogue.
    EXPECT_FALSE(holder.Ended()) << context << "\n" << holder.CurrentScreen().Dump();
    // Its init command, a character every 0.1 s, goes on reaching the line
    // whole; nothing else does.
    std::string sent = held;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         sent.size() < 10 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      sent += line.Received();
    }
    EXPECT_EQ(sent, "ATV1Q0E1Z\r") << context;
    holder.Signal(SIGTERM);
    EXPECT_EQ(holder.Wait(20s), 128 + SIGTERM) << context;
    EXPECT_EQ(clock.Contents(), before) << context;
  }
}

}  // namespace
}  // namespace telclock::e2e
