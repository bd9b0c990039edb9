// Every way a whole run can end, one row each, end to end on the built
// programs: the dialogue's outcomes on the modem simulator, the faults of the
// line and of the machine (the modem unplugged while dialling or while the
// mark is awaited, a flood, a line without end, noise and high bytes in the
// time line, a date the clock refuses, a clock file that cannot be written or
// holds garbage), ports that are missing, held or forbidden, command-line
// errors, and what a user, a shell or the machine does to a run from outside
// (every terminating signal, nohup, SIGTSTP, a stop and continue, a signal
// while the output blocks).
//
// Each run is checked for the same things, whatever its row:
//   - the exit status;
//   - the screen as designed: the header, the last message in its place and
//     colours (or the summary of a set clock), the cursor under it, no control
//     byte from the line let through, nothing of the report line on it, and
//     the terminal usable again;
//   - the one report line on standard error, its words and the device;
//   - the lock file: the program's own while it runs, gone after;
//   - the port's settings: as they were before the run (HUPCL set, so that
//     the close hangs up), and no other port opened;
//   - the clock file: untouched byte for byte, or holding exactly what the
//     time line gave, and nothing else in its folder.
// The programs' local time is UTC plus the hour difference; the clock file
// counts UTC.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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

// The virtual clock of every run starts this far behind the real one: far
// enough from the service's time that a clock left alone never passes for one
// that was set.
constexpr std::chrono::nanoseconds kSlowBy = 3h + 17min + 42s;

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The waits end at the run's local midnight (its clock plus the /D hours) by
// design, so a run that would meet it within its longest time is started
// just after it instead: a sitting at any hour sees the ends of the table.
void WaitClearOfLocalMidnight(std::chrono::nanoseconds offset, int hours) {
  constexpr double kDay = 86400.0;
  const double span = std::chrono::duration<double>(kRunLimit).count();
  if (hours < -24 || hours > 24) hours = 0;  // the clock's offset is then none
  const double local = EpochNow() + std::chrono::duration<double>(offset).count() + 3600.0 * hours;
  const double of_day = local - kDay * std::floor(local / kDay);
  if (of_day > kDay - span) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kDay - of_day + 1.0));
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string TrapLine(int code) {
  return "Error " + std::to_string(code) + " has occurred! Program operation terminated.";
}

// `text` with every "@" replaced by `device`.
std::string WithDevice(std::string text, const std::string& device) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, device);
    at += device.size();
  }
  return text;
}

// True when `text` is `pattern` with each 9 standing for any digit.
bool FitsPattern(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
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

// The settings of a line that differ between two readings, described; empty
// when none does.
std::string SettingsChange(const termios& a, const termios& b) {
  std::string out;
  auto flags = [&](const char* name, tcflag_t x, tcflag_t y) {
    if (x != y) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %o -> %o; ", name, x, y);
      out += text;
    }
  };
  flags("c_iflag", a.c_iflag, b.c_iflag);
  flags("c_oflag", a.c_oflag, b.c_oflag);
  flags("c_cflag", a.c_cflag, b.c_cflag);
  flags("c_lflag", a.c_lflag, b.c_lflag);
  if (cfgetispeed(&a) != cfgetispeed(&b)) out += "input speed; ";
  if (cfgetospeed(&a) != cfgetospeed(&b)) out += "output speed; ";
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      out += "c_cc[" + std::to_string(i) + "] " + std::to_string(a.c_cc[i]) + " -> " +
             std::to_string(b.c_cc[i]) + "; ";
    }
  }
  return out;
}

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

bool WaitForLogCount(const ModemSimRun& sim, std::string_view kind, int count, Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Nth(sim.Log(), kind, count - 1)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
// The table's row.

// Where the run's port leads.
enum class Port {
  kModem,      // modemsim with the row's scenario
  kMissing,    // a path where nothing is
  kHeld,       // a line another process holds (flock)
  kForbidden,  // a line only root may open; the run is the user nobody's
  kUnused,     // no port is to be opened at all
};

enum class ClockFile {
  kGood,      // a good offset: the clock kSlowBy behind
  kGarbage,   // a file that holds no offset
  kReadOnly,  // a good offset in a folder where no new file can be made
};

enum class ClockEnd {
  kUntouched,  // byte for byte as it was
  kTimeOnly,   // the time of day of the time line set, the date as it was
  kSet,        // the time and date of the time line
};

// What the screen shows at the end.
enum class Drawn {
  kNothing,         // not one byte on the terminal
  kDialogue,        // rows 1 to 10 of the dialogue, then the message (none for a run
                    // stopped from outside), or the summary of a set clock
  kBeforeDialogue,  // a trap during the bring-up: everything one row up, the
                    // title line gone, the trap's line on row 23
  kFossilBringUp,   // telclkfd's header and port, its bring-up failure on row 13
  kSomewhere,       // the message on some row (a command-line complaint)
};

// A wait that ran to its time limit, or an answer that ended one at once:
// from the first log line of the kind holding the text to the program's end
// (s). The log's instant is the simulator's, which a busy machine can make
// late, so the lower bounds leave a second for that; the waits' exact
// lengths are the dialogue's unit tests' to check.
struct Limit {
  const char* kind = nullptr;
  const char* holding = "";
  double at_least = 0;
  double at_most = 0;
};

struct End;

// What the test does to a run once the modem has taken the init command.
struct Acting {
  TerminalRun& terminal;
  std::string fifo;
  size_t output_at_continue = 0;
  std::chrono::steady_clock::time_point signalled;
};

// What a finished run leaves for a row's own checks.
struct Outcome {
  const End& end;
  Screen screen;
  std::string raw;
  std::vector<ModemSimLogLine> log;
  int hours = 0;                         // the hour difference of the run
  std::chrono::nanoseconds old_offset{};  // the clock file's offset before the run
  size_t output_at_continue = 0;
};

struct End {
  const char* name;
  const char* program;
  std::vector<std::string> args = {};
  Port port = Port::kModem;
  const char* scenario = "normal";
  std::vector<std::string> sim_args = {};  // after --dial-delay 0.1, which they may override
  // The variable that leads the run to the port; nullptr: the program's
  // default port's (TELCLOCK_COM1, TELCLKFD_PORT0). Every other port of
  // both programs is a line that must never be opened.
  const char* port_variable = nullptr;
  ClockFile clock_file = ClockFile::kGood;
  bool stale_lock = false;  // a lock file of a process gone is there before the run
  // Shell commands before the program is started in place of the shell
  // (`trap '' HUP` for a nohup'd run); "%FIFO%" names a FIFO the test reads.
  const char* prelude = "";
  void (*act)(Acting&) = nullptr;

  // The end.
  int status = 0;
  Drawn drawn = Drawn::kDialogue;
  // The last text written: a failure message of the dialogue window in light
  // red (row 0: the lowest row of the window holding it), or a trap's or the
  // bring-up's line in blinking light red on `row`.
  std::string message = "";
  int row = 0;
  bool empty_row_before = false;  // the echo ended with a line end before the message
  // The report line after "<program>: " ("@" is the device): how it begins,
  // and what else it holds.
  const char* opening = "";
  const char* holds = "";
  ClockEnd clock_end = ClockEnd::kUntouched;
  // A set clock's time line holds digits and blanks only, so the report quotes
  // it as it came; false: bytes the report writes as escapes.
  bool plain_time_line = true;
  bool screen_restored = true;  // false: the output was held up to the end
  Limit limit = {};
  void (*check)(const Outcome&) = nullptr;  // what else the row must show
};

void PrintTo(const End& e, std::ostream* os) { *os << e.name; }

bool IsFossil(const End& e) { return std::string_view(e.program) == "telclkfd"; }

// The value of a switch (/C, /N, /D) among the arguments.
std::optional<std::string> Switch(const End& e, char letter) {
  for (const std::string& a : e.args) {
    if (a.size() >= 2 && a[0] == '/' && a[1] == letter) return a.substr(2);
  }
  return std::nullopt;
}

// The modem hangs up, or vanishes, with the device: its settings cannot be
// read after the run.
bool Vanishes(const End& e) { return std::string_view(e.scenario).starts_with("vanish"); }

// The run gets as far as opening the modem's port.
bool OpensPort(const End& e) { return e.port == Port::kModem && e.clock_file == ClockFile::kGood; }

// ---------------------------------------------------------------------------
// The checks of every run.

// Rows 1 to 10 once the dialling notice is up: the title, the run's settings
// in light green, the notice in light cyan and the separator in yellow.
void ExpectDialogueHeader(const Screen& screen, const End& e) {
  ExpectHeader(screen, Texts(e.program), e.name);
  const std::string number = Switch(e, 'N').value_or(TELCLOCK_DEFAULT_NUMBER);
  const std::string diff = Switch(e, 'D').value_or("+0");
  const std::optional<std::string> port = Switch(e, 'C');
  if (IsFossil(e)) {
    ExpectRow(screen, 4, "Using FOSSIL port: " + (port ? port->substr(0, 1) : "0"), 10, e.name);
    ExpectRow(screen, 5, "   Dialing number: " + number, 10, e.name);
    ExpectRow(screen, 6, "  Time difference: " + diff + " hours", 10, e.name);
  } else {
    ExpectRow(screen, 4, " Using COM port: COM" + port.value_or("1"), 10, e.name);
    ExpectRow(screen, 5, " Dialing number: " + number, 10, e.name);
    ExpectRow(screen, 6, "Time difference: " + diff + " hours", 10, e.name);
  }
  EXPECT_EQ(screen.Row(7), "") << e.name;
  ExpectRow(screen, 8, std::string(kDialling), 11, e.name);
  EXPECT_EQ(screen.Row(9), "") << e.name;
  ExpectRow(screen, 10, Separator(), 14, e.name);
}

// The message: a failure message on the lowest written row of the window in
// light red, rows below it empty and the cursor under it; a trap's or the
// bring-up's line on its row, all of it blinking light red.
void ExpectMessage(const Screen& screen, const End& e) {
  int row = e.row;
  if (row == 0) {
    for (int r = 11; r <= 25; ++r) {
      if (screen.Row(r) == e.message) row = r;
    }
    // telclkfd's window begins under the FOSSIL library's identification line.
    ASSERT_GT(row, IsFossil(e) ? 13 : 11)
        << "no row of the window holds \"" << e.message << "\"\n" << screen.Dump();
    ExpectRow(screen, row, e.message, 12, e.name);
    if (e.empty_row_before) {
      EXPECT_EQ(screen.Row(row - 1), "") << "no empty line before the message\n" << screen.Dump();
    }
    EXPECT_EQ(screen.Row(25), "") << screen.Dump();
    EXPECT_EQ(screen.Cursor().row, std::min(row + 1, 25)) << screen.Dump();
  } else {
    ASSERT_EQ(screen.Row(row), e.message) << "row " << row << "\n" << screen.Dump();
    for (int c = 1; c <= static_cast<int>(e.message.size()); ++c) {
      const ScreenCell& cell = screen.At(row, c);
      if (cell.text == " ") continue;
      if (cell.fg != 12 || !cell.blink || cell.bg != 0) {
        ADD_FAILURE() << "row " << row << " column " << c << ": colour " << cell.fg
                      << (cell.blink ? " blinking" : "") << " on " << cell.bg;
        break;
      }
    }
    EXPECT_GT(screen.Cursor().row, row) << screen.Dump();
  }
  for (int r = row + 1; r <= 24; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r;
  EXPECT_EQ(screen.Cursor().col, 1);
}

// The positive remainder of a division by 86400: the time of day.
double TimeOfDay(double seconds) { return seconds - std::floor(seconds / 86400) * 86400; }

std::string Digits2(int value) {
  // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "0" + std::string.
  std::string digits = std::to_string(value);
  if (value < 10) digits.insert(digits.begin(), '0');
  return digits;
}

std::string TimeText(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss time{t - day};
  return Digits2(static_cast<int>(time.hours().count())) + ":" +
         Digits2(static_cast<int>(time.minutes().count())) + ":" +
         Digits2(static_cast<int>(time.seconds().count()));
}

std::string DateText(std::chrono::sys_seconds t) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
  return Digits2(static_cast<int>(static_cast<unsigned>(date.month()))) + "-" +
         Digits2(static_cast<int>(static_cast<unsigned>(date.day()))) + "-" +
         std::to_string(static_cast<int>(date.year()));
}

// The summary of a clock that was set: the old clock as it had run on until
// the setting beside the time and date of the time line, both at UTC plus the
// difference.
void ExpectSummary(const Outcome& o) {
  const std::optional<ModemSimLogLine> line = Nth(o.log, "MARK", 1);
  ASSERT_TRUE(line.has_value()) << "no second mark in the log";
  const std::optional<ModemSimMark> mark = ParseModemSimMark(*line);
  ASSERT_TRUE(mark.has_value()) << line->payload;
  const std::chrono::sys_seconds local{mark->utc + std::chrono::hours(o.hours)};

  const Screen& screen = o.screen;
  int row = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r) == kDownloaded) row = r;
  }
  ASSERT_NE(row, 0) << screen.Dump();
  ASSERT_LE(row, 21) << screen.Dump();
  ExpectRow(screen, row, std::string(kDownloaded), 11, o.end.name);
  EXPECT_EQ(screen.Row(row + 1), "") << screen.Dump();
  EXPECT_EQ(screen.Row(row + 2), "         Old         New");
  const std::string time_row = screen.Row(row + 3);
  const std::string date_row = screen.Row(row + 4);
  ASSERT_EQ(time_row.size(), 26u) << screen.Dump();
  ASSERT_EQ(date_row.size(), 28u) << screen.Dump();
  EXPECT_EQ(time_row.substr(0, 6), "Time  ") << screen.Dump();
  EXPECT_EQ(time_row.substr(14), "    " + TimeText(local)) << screen.Dump();
  EXPECT_EQ(date_row.substr(0, 6), "Date  ") << screen.Dump();
  EXPECT_EQ(date_row.substr(16), "  " + DateText(local)) << screen.Dump();
  // The old clock: what it read at the mark, within the seconds the setting
  // took.
  const auto shown_old = ShownInstant(date_row.substr(6, 10), time_row.substr(6, 8));
  ASSERT_TRUE(shown_old.has_value()) << screen.Dump();
  const double old_expected =
      mark->at + std::chrono::duration<double>(o.old_offset).count() + 3600.0 * o.hours;
  EXPECT_NEAR(static_cast<double>(shown_old->time_since_epoch().count()), old_expected, 2.0)
      << "old " << date_row.substr(6, 10) << " " << time_row.substr(6, 8);
  EXPECT_EQ(screen.Cursor().col, 1);
  EXPECT_GT(screen.Cursor().row, row + 4);
}

// The report line of a set clock: the step, the time line and the device.
void ExpectClockSetReport(const std::string& errors, const End& e, const std::string& device) {
  // "clock set to 2026-12-26 03:15:42 UTC, it was 3:17:41.991 slow, step
  // +11861.991 s (time line "61396 356 172601 UTC", <device>)"
  EXPECT_TRUE(FitsPattern(errors.substr(0, errors.find(" (time line")),
                          std::string(e.program) +
                              ": clock set to 9999-99-99 99:99:99 UTC, it was 9:99:99.999 slow, "
                              "step +99999.999 s"))
      << errors;
  // Every run's clock starts kSlowBy behind.
  EXPECT_NE(errors.find(" UTC, it was 3:17:4"), std::string::npos) << errors;
  const size_t line_at = errors.find("(time line \"");
  ASSERT_NE(line_at, std::string::npos) << errors;
  constexpr std::string_view kTimeLine = "(time line \"99999 999 999999 UTC\", ";
  if (e.plain_time_line) {
    EXPECT_TRUE(FitsPattern(errors.substr(line_at, kTimeLine.size()), kTimeLine)) << errors;
  }
  EXPECT_NE(errors.find("\", " + device + ")"), std::string::npos) << errors;
  // The harness runs the programs without CAP_SYS_NICE: a set clock's line
  // says so (a failure's line leaves it out).
  EXPECT_NE(errors.find(device + "); no raised priority"), std::string::npos) << errors;
}

// The clock file as the end leaves it. `before` is its content at the start.
void ExpectClock(const Outcome& o, const VirtualClockFile& clock, const std::string& before) {
  const std::string folder = std::filesystem::path(clock.Path()).parent_path().string();
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"clock"})
      << "the clock's folder holds more than its file";
  if (o.end.clock_end == ClockEnd::kUntouched) {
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
  double within = 1.0;
  if (o.end.clock_end == ClockEnd::kTimeOnly) {
    // The time of day from the line on the day the old clock showed.
    const double old_read =
        mark->at + std::chrono::duration<double>(o.old_offset).count() + local;
    wanted = old_read - TimeOfDay(old_read) + TimeOfDay(wanted);
    within = 1.5;
  }
  // The clock is set to the whole second of the line once the line's end has
  // come in (the line end and the program's work), so at the mark it reads a
  // little behind the line, never ahead.
  EXPECT_GE(wanted - read, 0.0) << "the clock reads " << read << ", the line gives " << wanted;
  EXPECT_LT(wanted - read, within) << "the clock reads " << read << ", the line gives " << wanted;
}

class EndTest : public ::testing::TestWithParam<End> {};

TEST_P(EndTest, EndsAsDesigned) {
  const End& e = GetParam();
  if (e.port == Port::kForbidden && geteuid() != 0) {
    GTEST_SKIP() << "only root can run the program as another user";
  }
  // Every port but the row's leads here; none may be opened.
  SilentLine others;
  std::unique_ptr<ModemSimRun> sim;
  std::unique_ptr<SilentLine> line;
  TempDir dir;
  std::string device;
  switch (e.port) {
    case Port::kModem: {
      std::vector<std::string> sim_args = {"--dial-delay", "0.1"};
      sim_args.insert(sim_args.end(), e.sim_args.begin(), e.sim_args.end());
      sim = std::make_unique<ModemSimRun>(e.scenario, sim_args);
      ASSERT_TRUE(sim->Ready());
      device = sim->Path();
      if (!Vanishes(e)) {
        ASSERT_TRUE(sim->HoldDevice());
      }
      break;
    }
    case Port::kMissing:
      device = dir.File("ttyACM9");
      break;
    case Port::kHeld:
    case Port::kForbidden:
      line = std::make_unique<SilentLine>();
      device = line->Path();
      break;
    case Port::kUnused:
      device = others.Path();
      break;
  }
  int holder = -1;
  if (e.port == Port::kHeld) {
    holder = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  if (e.port == Port::kForbidden) {
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  }
  auto settings = [&]() -> std::optional<termios> {
    if (sim) return sim->DeviceSettings();
    if (line) return line->Settings();
    if (e.port == Port::kUnused) return others.Settings();
    return std::nullopt;
  };
  const std::optional<termios> settings_before = settings();

  const bool locks = LockFolderWritable() && Exists(device);
  const std::string lock = locks ? LockPathOf(device) : std::string();
  if (e.stale_lock && locks) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::ofstream(lock) << LockTextOf(gone);
  }

  const std::optional<std::string> diff = Switch(e, 'D');
  WaitClearOfLocalMidnight(-kSlowBy, diff ? std::stoi(*diff) : 0);
  VirtualClockFile clock;
  clock.SetOffset(-kSlowBy);
  const std::chrono::nanoseconds old_offset = -kSlowBy;
  if (e.clock_file == ClockFile::kGarbage) clock.SetContents("garbage\n");
  std::unique_ptr<FrozenFolder> frozen;
  if (e.clock_file == ClockFile::kReadOnly) {
    frozen =
        std::make_unique<FrozenFolder>(std::filesystem::path(clock.Path()).parent_path().string());
    if (!frozen->frozen()) GTEST_SKIP() << "no way here to make a folder refuse new files";
  }
  const std::string before = clock.Contents();

  std::string program = ProgramPath(e.program);
  std::vector<std::string> args = e.args;
  if (e.port == Port::kForbidden) {
    // The user nobody may use the clock file, but not the device.
    const std::filesystem::path folder = std::filesystem::path(clock.Path()).parent_path();
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(clock.Path().c_str(), 0666), 0);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
    program = "/usr/bin/setpriv";
  }
  // Standard error to a file of the run's own, through a shell that hands the
  // terminal on and execs the program, so that the run can be checked to have
  // written only its report line there: no sanitizer report, no crash, no
  // last-resort message.
  const std::string errors_path = dir.File("stderr");
  const std::string fifo = dir.File("out");
  std::string prelude = e.prelude;
  int fifo_reader = -1;
  if (prelude.find("%FIFO%") != std::string::npos) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    prelude.replace(prelude.find("%FIFO%"), 6, "'" + fifo + "'");
  }
  const std::string script =
      (prelude.empty() ? "" : prelude + "; ") + "exec \"$0\" \"$@\" 2>'" + errors_path + "'";
  std::vector<std::string> shell = {"-c", script, program};
  shell.insert(shell.end(), args.begin(), args.end());

  TerminalOptions options;
  options.env = PortsTo(others.Path());
  if (e.port != Port::kUnused) {
    const char* variable = e.port_variable != nullptr ? e.port_variable
                           : IsFossil(e)               ? "TELCLKFD_PORT0"
                                                       : "TELCLOCK_COM1";
    options.env.emplace_back(variable, device);
  }
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run("/bin/sh", shell, options);

  // The lock is the program's own while it runs (a stale one replaced).
  if (locks && OpensPort(e)) {
    const std::string ours = LockTextOf(run.Pid());
    bool held = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !held && std::chrono::steady_clock::now() < until;) {
      held = ReadAll(lock) == ours;
      if (!held) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(held) << "the lock holds \"" << ReadAll(lock) << "\"";
  }
  Acting acting{run, fifo, 0, {}};
  if (e.act != nullptr) {
    // The port is open and the dialogue under way once the modem has the
    // init command.
    ASSERT_TRUE(WaitForLogCount(*sim, "CMD", 1, 30s)) << run.CurrentScreen().Dump();
    e.act(acting);
  }
  const int status = run.Wait(kRunLimit);
  const double ended = EpochNow();
  if (e.act != nullptr && e.status > 128) {
    // One signal ends the run promptly, whatever the program was blocked in.
    EXPECT_LT(std::chrono::steady_clock::now() - acting.signalled, 10s) << "the stop took too long";
  }
  if (fifo_reader >= 0) close(fifo_reader);
  if (holder >= 0) close(holder);

  std::vector<ModemSimLogLine> log;
  if (sim) {
    // The modem hung up: the simulator saw the program's side close (or had
    // vanished itself) and ended. A run that never opens the port leaves it
    // waiting.
    if (OpensPort(e)) {
      EXPECT_EQ(sim->Wait(10s), 0) << "the simulator did not end: the port was not released";
    } else {
      sim->Stop();
    }
    log = sim->Log();
    EXPECT_EQ(Nth(log, "OPEN").has_value(), OpensPort(e))
        << (OpensPort(e) ? "the port was never opened" : "the port was opened");
    if (OpensPort(e)) {
      EXPECT_TRUE(Nth(log, "HANGUP") || Nth(log, "VANISH")) << "the modem was not hung up";
    }
  }
  Outcome o{e, run.CurrentScreen(), run.RawOutput(), log};
  o.old_offset = old_offset;
  o.output_at_continue = acting.output_at_continue;
  if (diff) o.hours = std::stoi(*diff);

  // The status and the report line.
  EXPECT_EQ(status, e.status) << o.screen.Dump();
  // Standard error is a file, a log: the line comes dated.
  const std::string errors = WithoutStamp(ReadAll(errors_path));
  // A run that never opened the port has no device to name.
  ExpectReportLine(errors, e.program, WithDevice(e.opening, device),
                   OpensPort(e) ? device : std::string(), e.name);
  EXPECT_NE(errors.find(WithDevice(e.holds, device)), std::string::npos)
      << "\"" << errors << "\" does not hold \"" << WithDevice(e.holds, device) << "\"";
  if (e.status == 0) ExpectClockSetReport(errors, e, device);
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;

  // The screen.
  EXPECT_EQ(StrayControl(o.raw), "");
  EXPECT_EQ(o.raw.find(std::string(e.program) + ":"), std::string::npos)
      << "the report line went to the screen";
  if (e.screen_restored) {
    EXPECT_TRUE(TerminalRestored(run));
  } else {
    // Nothing could reach the terminal's screen any more; its settings
    // were put back all the same.
    EXPECT_EQ(SettingsChange(run.TermiosBefore(), run.TermiosNow()), "");
  }
  switch (e.drawn) {
    case Drawn::kNothing:
      EXPECT_EQ(o.raw, "") << "drew something";
      break;
    case Drawn::kDialogue:
      ExpectDialogueHeader(o.screen, e);
      if (e.clock_end == ClockEnd::kSet) {
        ExpectSummary(o);
      } else if (!e.message.empty()) {
        ExpectMessage(o.screen, e);
      }
      break;
    case Drawn::kBeforeDialogue:
      EXPECT_EQ(o.screen.Row(1), Separator()) << o.screen.Dump();
      EXPECT_EQ(o.screen.Row(9), Separator()) << o.screen.Dump();
      EXPECT_FALSE(o.screen.Contains(Texts(e.program).title_left)) << o.screen.Dump();
      ExpectMessage(o.screen, e);
      break;
    case Drawn::kFossilBringUp:
      ExpectHeader(o.screen, Texts(e.program), e.name);
      ExpectRow(o.screen, 4, "Using FOSSIL port: " + Switch(e, 'C').value_or("0").substr(0, 1),
                10, e.name);
      EXPECT_FALSE(o.screen.Contains(kDialling)) << o.screen.Dump();
      ExpectMessage(o.screen, e);
      break;
    case Drawn::kSomewhere:
      EXPECT_TRUE(o.screen.Contains(e.message)) << "no row \"" << e.message << "\"\n"
                                                << o.screen.Dump();
      EXPECT_EQ(o.screen.Cursor().col, 1);
      EXPECT_GT(o.screen.Cursor().row, LastWrittenRow(o.screen)) << o.screen.Dump();
      break;
  }

  // The clock.
  frozen.reset();
  ExpectClock(o, clock, before);

  // The lock file gone; where the device vanished with the modem, its name
  // may be a new device's already, whose lock is not ours to judge.
  if (locks) {
    if (Vanishes(e)) {
      EXPECT_NE(ReadAll(lock), LockTextOf(run.Pid())) << "the lock was left behind";
    } else {
      EXPECT_FALSE(Exists(lock)) << "left behind: \"" << ReadAll(lock) << "\"";
    }
  }
  // The port's settings as they were before the run, with HUPCL where the
  // run set the port up; no other port opened.
  if (settings_before) {
    const std::optional<termios> after = settings();
    ASSERT_TRUE(after.has_value()) << "the port's settings cannot be read after the run";
    termios expected = *settings_before;
    if (OpensPort(e)) expected.c_cflag |= HUPCL;
    EXPECT_EQ(SettingsChange(expected, *after), "") << "the port's settings were not put back";
  }
  EXPECT_EQ(others.Opens(), 0) << "a port the run was not given was opened";

  if (e.limit.kind != nullptr) {
    const std::optional<ModemSimLogLine> from = Nth(log, e.limit.kind, 0, e.limit.holding);
    ASSERT_TRUE(from.has_value()) << "no " << e.limit.kind << " " << e.limit.holding
                                  << " in the log";
    EXPECT_GE(ended - from->time, e.limit.at_least) << "the wait ended before its limit";
    EXPECT_LE(ended - from->time, e.limit.at_most) << "the wait ran far past its limit";
  }
  if (e.check != nullptr) e.check(o);
}

// ---------------------------------------------------------------------------
// What the test does to a run from outside.

void Send(Acting& a, int signal) {
  a.signalled = std::chrono::steady_clock::now();
  a.terminal.Signal(signal);
}

// The design's four stop signals and the others whose default ends a
// process, one each.
void Int(Acting& a) { Send(a, SIGINT); }
void Term(Acting& a) { Send(a, SIGTERM); }
void Hup(Acting& a) { Send(a, SIGHUP); }
void Quit(Acting& a) { Send(a, SIGQUIT); }
void Usr1(Acting& a) { Send(a, SIGUSR1); }
void Usr2(Acting& a) { Send(a, SIGUSR2); }
void Alrm(Acting& a) { Send(a, SIGALRM); }
void Vtalrm(Acting& a) { Send(a, SIGVTALRM); }
void Prof(Acting& a) { Send(a, SIGPROF); }
void Xcpu(Acting& a) { Send(a, SIGXCPU); }
void Xfsz(Acting& a) { Send(a, SIGXFSZ); }
void Tstp(Acting& a) { Send(a, SIGTSTP); }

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

// Stopped as by the shell's job control (SIGSTOP cannot be refused); the
// shell puts its own settings back on the terminal, as it does when a job
// stops, and continues the job as `fg` does.
void StopAndContinue(Acting& a) {
  a.terminal.Signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  ProgramTerminal tty(a.terminal.Pid());
  ASSERT_GE(tty.fd(), 0);
  const termios shell = a.terminal.TermiosBefore();
  ASSERT_EQ(tcsetattr(tty.fd(), TCSANOW, &shell), 0);
  a.output_at_continue = a.terminal.RawOutput().size();
  a.terminal.Signal(SIGCONT);
}

// Standard output a pipe whose reader stops reading once the dialogue has
// begun: the program's next write blocks, then SIGTERM.
void FullPipeThenTerm(Acting& a) {
  const int writer = open(a.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  static const char block[4096] = {};
  while (write(writer, block, sizeof block) > 0) {
  }
  close(writer);
  std::this_thread::sleep_for(1s);  // the modem's echo comes meanwhile
  Send(a, SIGTERM);
}

// The terminal's output stopped (what Ctrl-S does with flow control on):
// the program's next write blocks, then SIGINT.
void OutputStoppedThenInt(Acting& a) {
  ProgramTerminal tty(a.terminal.Pid());
  ASSERT_GE(tty.fd(), 0);
  ASSERT_EQ(tcflow(tty.fd(), TCOOFF), 0);
  std::this_thread::sleep_for(1s);
  Send(a, SIGINT);
}

// "%FIFO%" as standard output: line mode, and the test decides when the
// reader stops reading.
constexpr const char* kToFifo = "exec >%FIFO%";

// ---------------------------------------------------------------------------
// What a row shows besides its end.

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
  under_trap.back() = o.end.message;
  const bool shown = FindRows(o.screen, rows) != 0 ||
                     (o.end.row == 24 &&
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

// After the continue the run applied its keyboard settings and its screen's
// modes again: canonical mode off, the dialogue's window and auto-wrap off.
void AppliedAgain(const Outcome& o) {
  const std::string after = o.raw.substr(std::min(o.output_at_continue, o.raw.size()));
  EXPECT_NE(after.find("\x1b[?7l\x1b[2 q\x1b[11;25r"), std::string::npos)
      << "the screen's modes were not sent again after the continue";
}

// The time line with its mark's line end lost, or cut off at its mark: no
// time data, and the clock is not set from it.
void NoTimeDataShown(const Outcome& o) {
  EXPECT_FALSE(o.screen.Contains(kDownloaded)) << o.screen.Dump();
  // The second line's `*` was sent, the line end after it never was.
  const std::optional<ModemSimLogLine> mark = Nth(o.log, "MARK", 1);
  ASSERT_TRUE(mark.has_value());
  const std::string fields = mark->payload.substr(mark->payload.find(' ') + 1);
  for (const auto& line : o.log) {
    EXPECT_FALSE(line.kind == "MARKCR" && line.payload.ends_with(fields)) << line.payload;
  }
}

// ---------------------------------------------------------------------------
// The ends.

const std::string kNoResponse = "No response from modem";
const std::string kNoConnection = "No connection";
const std::string kNoTimeData = "Connection error - no time data received";
const std::string kFossilFailure = "Error initializing FOSSIL port 0";
constexpr const char* kClockSet = "clock set to ";
// The report's words for a modem that vanished, and for a mark without its
// line end.
constexpr const char* kVanishedNoConnect =
    "no connection: the device vanished (it hung up), then no CONNECT within 45 s (@)";
constexpr const char* kVanishedNoMark =
    "no time data: the device vanished (it hung up), then no time mark within 10 s (@)";
constexpr const char* kVanishedNoLineEnd =
    "no time data: the device vanished (it hung up), then the time mark came without its line "
    "end (@)";
constexpr const char* kNoLineEnd = "no time data: the time mark came without its line end (@)";

// The OK wait runs its 5 s; a modem's failure text ends the 45 s dial wait at
// once; the first mark wait runs its 10 s, ending inside a line.
constexpr Limit kOkWait = {"CMD", "ATV1Q0E1Z", 4.0, 30};
constexpr Limit kDialAnswered = {"CMD", "ATDT", 0, 15};
constexpr Limit kMarkWait = {"SEND", "\\r\\nCONNECT", 9.0, 19};

const End kEnds[] = {
    // -- The clock set.
    {.name = "TelclockClockSet", .program = "telclock", .args = {"/N123"}, .stale_lock = true,
     .opening = kClockSet, .clock_end = ClockEnd::kSet},
    // The system clock counts UTC: the hour difference changes what is shown, not the step.
    {.name = "TelclkfdClockSet", .program = "telclkfd", .args = {"/D+2"}, .stale_lock = true,
     .opening = kClockSet, .clock_end = ClockEnd::kSet},

    // -- The dialogue's failures.
    {.name = "TelclockSilence", .program = "telclock", .args = {"/N123"}, .scenario = "silent",
     .status = 10, .message = kNoResponse, .empty_row_before = true,
     .opening = "no response from modem: no OK from the modem within 5 s (@)", .limit = kOkWait},
    {.name = "TelclkfdSilence", .program = "telclkfd", .scenario = "silent", .status = 10,
     .message = kNoResponse, .empty_row_before = true, .opening = "no response from modem: ",
     .holds = "(@)", .limit = kOkWait},
    {.name = "TelclockNumericResultsOnly", .program = "telclock", .args = {"/N123"},
     .scenario = "numeric", .status = 10, .message = kNoResponse, .empty_row_before = true,
     .opening = "no response from modem: ", .holds = "(@)", .limit = kOkWait},
    {.name = "TelclockBusy", .program = "telclock", .args = {"/N123"}, .scenario = "busy",
     .status = 11, .message = kNoConnection, .empty_row_before = true,
     .opening = "no connection: BUSY (@)", .limit = kDialAnswered},
    {.name = "TelclkfdBusy", .program = "telclkfd", .args = {"/C2"}, .scenario = "busy",
     .port_variable = "TELCLKFD_PORT2", .status = 11, .message = kNoConnection,
     .empty_row_before = true, .opening = "no connection: BUSY (@)", .limit = kDialAnswered},
    // Not a digit: port 0.
    {.name = "TelclkfdLetterIsPortZero", .program = "telclkfd", .args = {"/CA"},
     .scenario = "busy", .status = 11, .message = kNoConnection, .empty_row_before = true,
     .opening = "no connection: BUSY (@)", .limit = kDialAnswered},
    {.name = "TelclockNoCarrier", .program = "telclock", .args = {"/N123"},
     .scenario = "no-carrier", .status = 11, .message = kNoConnection, .empty_row_before = true,
     .opening = "no connection: NO CARRIER (@)", .limit = kDialAnswered},
    {.name = "TelclockNoDialtone", .program = "telclock", .args = {"/N123"},
     .scenario = "no-dialtone", .status = 11, .message = kNoConnection, .empty_row_before = true,
     .opening = "no connection: ", .holds = "(@)", .limit = kDialAnswered},
    // Without a * there is no second mark wait.
    {.name = "TelclockNoMark", .program = "telclock", .args = {"/N123"}, .scenario = "no-mark",
     .status = 12, .message = kNoTimeData,
     .opening = "no time data: no time mark within 10 s (@)", .limit = kMarkWait},
    {.name = "TelclkfdNoMark", .program = "telclkfd", .scenario = "no-mark", .status = 12,
     .message = kNoTimeData, .opening = "no time data: ", .holds = "(@)", .limit = kMarkWait},

    // -- The modem unplugged.
    // 5 s into the dial wait (its echo of the dial command shown by then):
    // silence until the 45 s limit, from the CR.
    {.name = "TelclockVanishWhileDialling", .program = "telclock", .scenario = "vanish-dial",
     .sim_args = {"--dial-delay", "5"}, .status = 11, .message = kNoConnection,
     .opening = kVanishedNoConnect, .limit = {"CMD", "ATDT", 44, 65},
     .check = DialEchoShown},
    {.name = "TelclkfdVanishWhileDialling", .program = "telclkfd", .scenario = "vanish-dial",
     .sim_args = {"--dial-delay", "5"}, .status = 11, .message = kNoConnection,
     .opening = kVanishedNoConnect, .limit = {"CMD", "ATDT", 44, 65},
     .check = DialEchoShown},
    // Half a second after the first mark: the second mark wait runs out its 10 s.
    {.name = "TelclockVanishWhileAwaitingTheMark", .program = "telclock",
     .scenario = "vanish-mark", .status = 12, .message = kNoTimeData, .opening = kVanishedNoMark,
     .limit = {"MARK", "", 9, 30}, .check = FirstMarkShown},
    {.name = "TelclkfdVanishWhileAwaitingTheMark", .program = "telclkfd",
     .scenario = "vanish-mark", .status = 12, .message = kNoTimeData, .opening = kVanishedNoMark,
     .limit = {"MARK", "", 9, 30}, .check = FirstMarkShown},
    // Between the time line's mark and its carriage return.
    {.name = "TelclockVanishBeforeCr", .program = "telclock", .scenario = "vanish-cr",
     .status = 12, .message = kNoTimeData, .opening = kVanishedNoLineEnd,
     .check = NoTimeDataShown},
    {.name = "TelclkfdVanishBeforeCr", .program = "telclkfd", .scenario = "vanish-cr",
     .status = 12, .message = kNoTimeData, .opening = kVanishedNoLineEnd,
     .check = NoTimeDataShown},

    // -- The line's faults.
    // The carriage return after the time line's mark lost.
    {.name = "TelclockLostCr", .program = "telclock", .scenario = "lost-cr", .status = 12,
     .message = kNoTimeData, .opening = kNoLineEnd, .check = NoTimeDataShown},
    {.name = "TelclkfdLostCr", .program = "telclkfd", .scenario = "lost-cr", .status = 12,
     .message = kNoTimeData, .opening = kNoLineEnd, .check = NoTimeDataShown},
    // 1024 characters during the 2 s pause overflow telclock's 512-character
    // receive queue: error 69 as the pause's discarding reads, before the
    // dialogue window, so on row 23. telclkfd's driver holds 4096 and throws
    // the lot away at DiscardInput; its run goes on and sets the clock.
    {.name = "TelclockFloodDuringThePause", .program = "telclock", .scenario = "flood-open",
     .status = 69, .drawn = Drawn::kBeforeDialogue, .message = TrapLine(69), .row = 23,
     .opening = "error 69: ", .holds = "@", .check = FloodInPauseEnded},
    {.name = "TelclkfdFloodDuringThePause", .program = "telclkfd", .scenario = "flood-open",
     .opening = kClockSet, .clock_end = ClockEnd::kSet, .check = FloodInPauseDropped},
    // The same flood in the first mark wait: telclock's queue overflows there
    // (row 24); telclkfd keeps and shows all of it and sets the clock.
    {.name = "TelclockFloodDuringAWait", .program = "telclock", .scenario = "flood", .status = 69,
     .message = TrapLine(69), .row = 24, .opening = "error 69: ", .holds = "@",
     .check = FloodInWaitEnded},
    {.name = "TelclkfdFloodDuringAWait", .program = "telclkfd", .scenario = "flood",
     .opening = kClockSet, .clock_end = ClockEnd::kSet, .check = FloodShown},
    // 3000 letters without a CR after CONNECT: the first mark wait gathers
    // them until its 10 s limit and finds no mark.
    {.name = "TelclockLineWithoutEnd", .program = "telclock", .scenario = "long-line",
     .status = 12, .message = kNoTimeData, .opening = "no time data: ", .holds = "@",
     .limit = {"SEND", "CONNECT", 9, 30}, .check = LettersFillTheWindow},
    // Control characters and every byte 80h-FFh in the header: the glyphs are
    // shown, the controls dropped, and the clean time line sets the clock.
    {.name = "TelclockControlAndHighBytes", .program = "telclock", .args = {"/D+2"},
     .scenario = "control", .opening = kClockSet, .clock_end = ClockEnd::kSet,
     .check = HighBytesShown},
    {.name = "TelclkfdControlAndHighBytes", .program = "telclkfd", .args = {"/D+2"},
     .scenario = "control", .opening = kClockSet, .clock_end = ClockEnd::kSet,
     .check = HighBytesShown},
    // High bytes (FFh among them) where the time line has blanks: the fields
    // keep their columns and the clock is set from them.
    {.name = "TelclockHighBytesInTheTimeLine", .program = "telclock", .args = {"/D-3"},
     .scenario = "high-bytes", .opening = kClockSet, .clock_end = ClockEnd::kSet,
     .plain_time_line = false, .check = TimeLineShown},
    {.name = "TelclkfdHighBytesInTheTimeLine", .program = "telclkfd", .args = {"/D-3"},
     .scenario = "high-bytes", .opening = kClockSet, .clock_end = ClockEnd::kSet,
     .plain_time_line = false, .check = TimeLineShown},
    // Noise ahead of the time line moves its fields out of their columns: the
    // clock refuses the time text, error 5, and nothing is set.
    {.name = "TelclockNoiseInTheTimeLine", .program = "telclock", .scenario = "noise",
     .status = 5, .message = TrapLine(5), .row = 24, .opening = "error 5: ", .holds = "@",
     .check = RefusedLineShown},

    // -- The clock.
    // 00:00:xx UTC on 1 January 1993 less 4 hours: the time 20:00:xx is set,
    // then the date 01-00-1993 is refused.
    {.name = "TelclockRefusedDate", .program = "telclock", .args = {"/D-4"},
     .sim_args = {"--start", "1993-01-01 00:00:05"}, .status = 5, .message = TrapLine(5),
     .row = 24, .opening = "error 5: the clock refused", .holds = "(time line \"48988 001 0000",
     .clock_end = ClockEnd::kTimeOnly, .check = RefusedLineShown},
    {.name = "TelclkfdRefusedDate", .program = "telclkfd", .args = {"/D-4"},
     .sim_args = {"--start", "1993-01-01 00:00:05"}, .status = 5, .message = TrapLine(5),
     .row = 24, .opening = "error 5: the clock refused", .holds = "(time line \"48988 001 0000",
     .clock_end = ClockEnd::kTimeOnly, .check = RefusedLineShown},
    // The clock file's folder takes no new file, so the new offset could not
    // be written: error 75 before the port is opened, and the file as it was.
    {.name = "TelclockClockFileUnwritable", .program = "telclock",
     .clock_file = ClockFile::kReadOnly, .status = 75, .drawn = Drawn::kBeforeDialogue,
     .message = TrapLine(75), .row = 23, .opening = "error 75: ", .check = NothingDialled},
    {.name = "TelclkfdClockFileUnwritable", .program = "telclkfd",
     .clock_file = ClockFile::kReadOnly, .status = 75, .drawn = Drawn::kBeforeDialogue,
     .message = TrapLine(75), .row = 23, .opening = "error 75: ", .check = NothingDialled},
    // A clock file with garbage in it: error 75 before the port is opened.
    {.name = "TelclockClockFileCorrupt", .program = "telclock", .clock_file = ClockFile::kGarbage,
     .status = 75, .drawn = Drawn::kBeforeDialogue, .message = TrapLine(75), .row = 23,
     .opening = "error 75: ",
     .holds = "clock: holds something other than one offset in nanoseconds",
     .check = NothingDialled},
    {.name = "TelclkfdClockFileCorrupt", .program = "telclkfd", .clock_file = ClockFile::kGarbage,
     .status = 75, .drawn = Drawn::kBeforeDialogue, .message = TrapLine(75), .row = 23,
     .opening = "error 75: ", .check = NothingDialled},

    // -- Ports the run cannot have, and the command line.
    {.name = "TelclockMissingDevice", .program = "telclock", .port = Port::kMissing,
     .status = 68, .drawn = Drawn::kBeforeDialogue, .message = TrapLine(68), .row = 23,
     .opening = "error 68: @: No such file or directory"},
    {.name = "TelclkfdMissingDevice", .program = "telclkfd", .port = Port::kMissing,
     .status = 68, .drawn = Drawn::kFossilBringUp, .message = kFossilFailure, .row = 13,
     .opening = "error initializing FOSSIL port 0: @: No such file or directory"},
    {.name = "TelclockDeviceHeld", .program = "telclock", .port = Port::kHeld, .status = 68,
     .drawn = Drawn::kBeforeDialogue, .message = TrapLine(68), .row = 23,
     .opening = "error 68: @: held by another program"},
    {.name = "TelclockNoPermission", .program = "telclock", .port = Port::kForbidden,
     .status = 70, .drawn = Drawn::kBeforeDialogue, .message = TrapLine(70), .row = 23,
     .opening = "error 70: @: Permission denied"},
    {.name = "TelclkfdNoPermission", .program = "telclkfd", .port = Port::kForbidden,
     .status = 70, .drawn = Drawn::kFossilBringUp, .message = kFossilFailure, .row = 13,
     .opening = "error initializing FOSSIL port 0: @: Permission denied"},
    {.name = "TelclockIllegalPort", .program = "telclock", .args = {"/C3"}, .port = Port::kUnused,
     .status = 2, .drawn = Drawn::kSomewhere, .message = "Illegal COM port: 3",
     .opening = "illegal COM port: /C3"},
    {.name = "TelclockUnknownOption", .program = "telclock", .args = {"--bogus", "/C1"},
     .port = Port::kUnused, .status = 2, .drawn = Drawn::kNothing,
     .opening = "unknown option '--bogus' (see 'telclock --help')"},

    // -- From outside, once the modem has the init command.
    // The design's four stop signals.
    {.name = "TelclockSigint", .program = "telclock", .act = Int, .status = 128 + SIGINT,
     .opening = "stopped by SIGINT (@)"},
    {.name = "TelclockSigterm", .program = "telclock", .act = Term, .status = 128 + SIGTERM,
     .opening = "stopped by SIGTERM (@)"},
    {.name = "TelclockSighup", .program = "telclock", .act = Hup, .status = 128 + SIGHUP,
     .opening = "stopped by SIGHUP (@)"},
    {.name = "TelclockSigquit", .program = "telclock", .act = Quit, .status = 128 + SIGQUIT,
     .opening = "stopped by SIGQUIT (@)"},
    {.name = "TelclkfdSigterm", .program = "telclkfd", .act = Term, .status = 128 + SIGTERM,
     .opening = "stopped by SIGTERM (@)"},
    // The other signals whose default ends a process stop the run as the
    // design's four do.
    {.name = "TelclockSigusr1", .program = "telclock", .act = Usr1, .status = 128 + SIGUSR1,
     .opening = "stopped by SIGUSR1 (@)"},
    {.name = "TelclockSigusr2", .program = "telclock", .act = Usr2, .status = 128 + SIGUSR2,
     .opening = "stopped by SIGUSR2 (@)"},
    {.name = "TelclockSigalrm", .program = "telclock", .act = Alrm, .status = 128 + SIGALRM,
     .opening = "stopped by SIGALRM (@)"},
    {.name = "TelclockSigvtalrm", .program = "telclock", .act = Vtalrm,
     .status = 128 + SIGVTALRM, .opening = "stopped by SIGVTALRM (@)"},
    {.name = "TelclockSigprof", .program = "telclock", .act = Prof, .status = 128 + SIGPROF,
     .opening = "stopped by SIGPROF (@)"},
    {.name = "TelclockSigxcpu", .program = "telclock", .act = Xcpu, .status = 128 + SIGXCPU,
     .opening = "stopped by SIGXCPU (@)"},
    {.name = "TelclkfdSigxfsz", .program = "telclkfd", .act = Xfsz, .status = 128 + SIGXFSZ,
     .opening = "stopped by SIGXFSZ (@)"},
    {.name = "TelclkfdSigusr1", .program = "telclkfd", .act = Usr1, .status = 128 + SIGUSR1,
     .opening = "stopped by SIGUSR1 (@)"},
    // nohup: SIGHUP ignored when the program started stays ignored; the run
    // goes on and sets the clock.
    {.name = "TelclockNohup", .program = "telclock", .prelude = "trap '' HUP", .act = Hup,
     .opening = kClockSet, .clock_end = ClockEnd::kSet},
    {.name = "TelclkfdNohup", .program = "telclkfd", .prelude = "trap '' HUP", .act = Hup,
     .opening = kClockSet, .clock_end = ClockEnd::kSet},
    // SIGTSTP from outside is refused: the run goes on and sets the clock.
    {.name = "TelclockSigtstp", .program = "telclock", .act = Tstp, .opening = kClockSet,
     .clock_end = ClockEnd::kSet},
    // Stopped, the terminal put back in canonical mode by the shell, and
    // continued: the run takes its settings again, never waits in a key
    // read, and sets the clock.
    {.name = "TelclockStopAndContinue", .program = "telclock", .act = StopAndContinue,
     .opening = kClockSet, .clock_end = ClockEnd::kSet, .check = AppliedAgain},
    {.name = "TelclkfdStopAndContinue", .program = "telclkfd", .act = StopAndContinue,
     .opening = kClockSet, .clock_end = ClockEnd::kSet, .check = AppliedAgain},
    // A signal while the program is blocked writing its output: to a pipe
    // (line mode, nothing on the terminal), or to a terminal whose output is
    // stopped.
    {.name = "TelclockFullPipe", .program = "telclock", .prelude = kToFifo,
     .act = FullPipeThenTerm, .status = 128 + SIGTERM, .drawn = Drawn::kNothing,
     .opening = "stopped by SIGTERM (@)"},
    {.name = "TelclkfdFullPipe", .program = "telclkfd", .prelude = kToFifo,
     .act = FullPipeThenTerm, .status = 128 + SIGTERM, .drawn = Drawn::kNothing,
     .opening = "stopped by SIGTERM (@)"},
    {.name = "TelclockOutputStopped", .program = "telclock", .act = OutputStoppedThenInt,
     .status = 128 + SIGINT, .opening = "stopped by SIGINT (@)", .screen_restored = false},
};

INSTANTIATE_TEST_SUITE_P(Ends, EndTest, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<End>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Two programs on one port.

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
    clock.SetOffset(-kSlowBy);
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

    TempDir dir;
    const std::string errors_path = dir.File("stderr");
    TerminalRun second("/bin/sh",
                       {"-c", "exec \"$0\" 2>'" + errors_path + "'", ProgramPath(c.second)},
                       options);
    EXPECT_EQ(second.Wait(20s), 68) << context << ": the port is in use";
    const Screen screen = second.CurrentScreen();
    const std::string raw = second.RawOutput();
    const std::string errors = ReadAll(errors_path);
    const std::string_view opening = std::string_view(c.second) == "telclock"
                                         ? "error 68: "
                                         : "error initializing FOSSIL port 0: ";
    ExpectReportLine(errors, c.second, opening, line.Path() + ": held by another program",
                     context);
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
