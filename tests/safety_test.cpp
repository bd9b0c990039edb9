// The serial device's safety on a real machine, end to end: the system
// console and the program's own terminal are never taken as the modem, the
// lock file keeps other serial programs and ours apart (that it never
// outlives a run is checked on every row of the table of ends,
// ends_test.cpp), and a program with a file capability uses its built-in devices
// whatever its caller's environment says.
//
// The console runs never reach the console: they go only where the kernel
// shows a serial console, and as the user nobody, who may not open it, so
// that even a refusal that failed could not touch it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr std::string_view kTrap68 = "Error 68 has occurred! Program operation terminated.";
constexpr std::string_view kBringUpFailure = "Error initializing FOSSIL port 0";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The refusal the program must show for a port it may not use.
std::string_view RefusalText(std::string_view program) {
  return program == "telclkfd" ? kBringUpFailure : kTrap68;
}

// Every port of both programs on `device`, and a virtual clock.
Environment PortsAndClock(const std::string& device, const std::string& clock) {
  Environment env = PortsTo(device);
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock);
  return env;
}

// setpriv's arguments that run a program as the user nobody.
std::vector<std::string> AsNobody(const std::string& program) {
  return {"--reuid=65534", "--regid=65534", "--clear-groups", program};
}

bool CanRunAsNobody() { return geteuid() == 0 && access(kSetpriv, X_OK) == 0; }

// A folder the user nobody owns, for the clock file of its runs.
class NobodysFolder {
 public:
  NobodysFolder() { ok_ = chown(dir_.Path().c_str(), kNobody, kNobody) == 0; }
  bool ok() const { return ok_; }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// The system console.

// What the kernel shows of its serial console, when it has one that the user
// nobody may not open: the device's path, its number and the number of bytes
// its UART has sent (when the kernel counts them).
struct SerialConsole {
  std::string path;
  dev_t number = 0;
  std::optional<long> transmitted;
};

bool NobodyLocksOut(const struct stat& st) {
  return S_ISCHR(st.st_mode) && (st.st_mode & 0006) == 0 && st.st_uid != kNobody &&
         st.st_gid != kNobody;
}

// True when `text` is `prefix` followed by one or more digits.
bool IsNumbered(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size()) return false;
  return text.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

// The tx count of the UART ttyS<n> in /proc/tty/driver/serial.
std::optional<long> Transmitted(const std::string& name) {
  if (!IsNumbered(name, "ttyS")) return std::nullopt;
  const std::string line_start = name.substr(4) + ":";
  std::istringstream lines(ReadFile("/proc/tty/driver/serial"));
  for (std::string text; std::getline(lines, text);) {
    if (text.rfind(line_start, 0) != 0) continue;
    const size_t tx = text.find(" tx:");
    if (tx == std::string::npos) return std::nullopt;
    return std::strtol(text.c_str() + tx + 4, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<SerialConsole> FindSerialConsole(std::string* why) {
  struct stat console {};
  if (stat("/dev/console", &console) != 0 || !S_ISCHR(console.st_mode) ||
      console.st_rdev != makedev(5, 1) || !NobodyLocksOut(console)) {
    *why = "/dev/console is not the console device, or the user nobody may open it";
    return std::nullopt;
  }
  std::istringstream names(ReadFile("/sys/class/tty/console/active"));
  for (std::string name; names >> name;) {
    if (IsNumbered(name, "tty")) continue;  // a virtual terminal
    const std::string number = ReadFile("/sys/class/tty/" + name + "/dev");
    unsigned major = 0, minor = 0;
    if (std::sscanf(number.c_str(), "%u:%u", &major, &minor) != 2) continue;
    const std::string path = "/dev/" + name;
    struct stat device {};
    if (stat(path.c_str(), &device) != 0 || device.st_rdev != makedev(major, minor) ||
        !NobodyLocksOut(device)) {
      continue;
    }
    return SerialConsole{path, device.st_rdev, Transmitted(name)};
  }
  *why = "no serial console that the user nobody may not open";
  return std::nullopt;
}

// The variable that lets the case below at this machine's own console.
constexpr char kHostConsoleOptIn[] = "TELCLOCK_TEST_HOST_CONSOLE";

// Pointed at the console by any of its names, or by default where the
// build's COM1 is the console, both programs refuse it as a port in use
// before they open it: the refusal, and not nobody's lack of permission (70),
// ends the run, and the console's UART has sent nothing. Only nobody's lack of
// permission would stand between a fault and this machine's live console, so
// the case runs only when asked for; the guest tests show the same on the
// guest's console in every run.
TEST(ConsoleTest, TheSystemConsoleIsRefusedBeforeItIsOpened) {
  const char* opt_in = getenv(kHostConsoleOptIn);
  if (opt_in == nullptr || std::string_view(opt_in) != "1") {
    GTEST_SKIP() << "runs the programs against this machine's console: only with "
                 << kHostConsoleOptIn << "=1";
  }
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and " << kSetpriv;
  std::string why;
  const std::optional<SerialConsole> console = FindSerialConsole(&why);
  if (!console) GTEST_SKIP() << why;

  NobodysFolder folder;
  ASSERT_TRUE(folder.ok());
  TempDir links;
  ASSERT_EQ(chmod(links.Path().c_str(), 0755), 0);  // nobody follows the link
  const std::string link = links.File("modem");
  ASSERT_EQ(symlink("/dev/console", link.c_str()), 0);
  SilentLine elsewhere;  // every other port

  struct Case {
    std::string program;
    std::string device;  // empty: the build's default
  };
  std::vector<Case> cases = {{"telclock", "/dev/console"},
                             {"telclock", link},
                             {"telclock", console->path},
                             {"telclkfd", "/dev/console"},
                             {"telclkfd", console->path}};
  struct stat builtin {};
  if (stat(TELCLOCK_COM1_DEVICE, &builtin) == 0 && builtin.st_rdev == console->number) {
    cases.push_back({"telclock", ""});
  }
  for (const Case& c : cases) {
    const std::string context = c.program + " on " + (c.device.empty() ? "its default" : c.device);
    Environment env = PortsAndClock(elsewhere.Path(), folder.File("clock"));
    for (auto& [name, value] : env) {
      const bool first = name == "TELCLOCK_COM1" || name == "TELCLKFD_PORT0";
      if (first) value = c.device;  // the empty text: the built-in device
    }
    PipeRun run(kSetpriv, AsNobody(ProgramPath(c.program)), env);
    EXPECT_EQ(run.Wait(30s), 68) << context << "\n" << run.Output() << run.Errors();
    EXPECT_NE(run.Output().find(RefusalText(c.program)), std::string::npos)
        << context << "\n" << run.Output();
    const std::string shown = c.device.empty() ? TELCLOCK_COM1_DEVICE : c.device;
    EXPECT_NE(run.Errors().find(shown + ": is the system console"), std::string::npos)
        << context << "\n" << run.Errors();
    EXPECT_EQ(elsewhere.Opens(), 0) << context;
  }
  EXPECT_EQ(Transmitted(console->path.substr(5)), console->transmitted)
      << "the console's UART sent something";
}

// ---------------------------------------------------------------------------
// The program's own terminal.

// The terminal the program runs on, as the modem, by its own name or the
// names of its standard descriptors: refused as a port in use before it is
// opened, so that the keyboard and the screen stay as they were.
TEST(OwnTerminalTest, TheProgramsOwnTerminalIsRefused) {
  static const struct {
    const char* program;
    const char* device;
    bool errors_on_terminal;  // standard error on the terminal too, not on a pipe
  } kCases[] = {
      {"telclock", "/dev/tty", false},    {"telclock", "/dev/stdin", false},
      {"telclock", "/dev/stderr", true},  {"telclkfd", "/dev/tty", false},
      {"telclkfd", "/dev/stdout", false},
  };
  SilentLine elsewhere;
  VirtualClockFile clock;
  for (const auto& c : kCases) {
    const std::string context = std::string(c.program) + " on " + c.device;
    TerminalOptions options;
    options.env = PortsAndClock(elsewhere.Path(), clock.Path());
    options.errors_on_terminal = c.errors_on_terminal;
    for (auto& [name, value] : options.env) {
      if (name == "TELCLOCK_COM1" || name == "TELCLKFD_PORT0") value = c.device;
    }
    TerminalRun run(ProgramPath(c.program), {}, options);
    EXPECT_EQ(run.Wait(30s), 68) << context << "\n" << run.CurrentScreen().Dump();
    EXPECT_TRUE(run.CurrentScreen().Contains(RefusalText(c.program)))
        << context << "\n" << run.CurrentScreen().Dump();
    EXPECT_TRUE(TerminalRestored(run)) << context;
    EXPECT_EQ(run.RawOutput().find("ATV1Q0E1Z"), std::string::npos) << context;
    const std::string errors = c.errors_on_terminal ? run.RawOutput() : run.Errors();
    EXPECT_NE(errors.find(std::string(c.device) + ": is the program's own terminal"),
              std::string::npos)
        << context << "\n" << errors;
  }
  EXPECT_EQ(elsewhere.Opens(), 0);
  EXPECT_FALSE(clock.Exists());
}

// ---------------------------------------------------------------------------
// Lock files.

// A child process that lives as long as the object.
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A lock file of a live process refuses the port, with nothing sent and the
// lock left as it was, however old the file: after a forward step of the
// clock every lock is older than its process.
TEST(LockFileTest, ALiveLockOfAnotherProcessRefusesTheRun) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  for (const char* program : {"telclock", "telclkfd"}) {
    SilentLine line;
    VirtualClockFile clock;
    LiveProcess holder;
    const std::string lock = LockPathOf(line.Path());
    const std::string text = LockTextOf(holder.pid());
    std::ofstream(lock) << text;
    const timeval long_ago[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(utimes(lock.c_str(), long_ago), 0);

    PipeRun run(ProgramPath(program), {}, PortsAndClock(line.Path(), clock.Path()));
    EXPECT_EQ(run.Wait(30s), 68) << program << "\n" << run.Output();
    EXPECT_NE(run.Output().find(RefusalText(program)), std::string::npos) << run.Output();
    const std::string cause = line.Path() + ": held by another program (process " +
                              std::to_string(holder.pid()) + ")";
    EXPECT_NE(run.Errors().find(cause), std::string::npos) << program << "\n" << run.Errors();
    EXPECT_EQ(line.Opens(), 0) << program;
    EXPECT_EQ(line.Received(), "") << program;
    EXPECT_EQ(ReadFile(lock), text) << program;
    unlink(lock.c_str());
  }
}

// What any user may leave in the open lock folder under the device's lock
// name: a FIFO, which the run never opens (it would wait there for a writer,
// past every stop signal), refuses the port at once and stays; a lock that
// has named no process for long (empty, a folder) is stale, taken over, and
// the report line says so.
TEST(LockFileTest, AnOddLockFileNeitherHoldsTheRunNorTheDeviceForEver) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  static const struct {
    const char* name;
    const char* program;
    mode_t kind;  // S_IFIFO, S_IFREG (empty), S_IFDIR
  } kCases[] = {
      {"a FIFO", "telclock", S_IFIFO},
      {"a FIFO", "telclkfd", S_IFIFO},
      {"empty", "telclock", S_IFREG},
      {"a folder", "telclkfd", S_IFDIR},
  };
  for (const auto& c : kCases) {
    const std::string context = std::string(c.program) + ", " + c.name;
    SilentLine line;
    VirtualClockFile clock;
    const std::string lock = LockPathOf(line.Path());
    if (c.kind == S_IFDIR) {
      ASSERT_EQ(mkdir(lock.c_str(), 0755), 0) << context;
    } else {
      ASSERT_EQ(mknod(lock.c_str(), c.kind | 0644, 0), 0) << context;
    }
    const timeval long_ago[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(utimes(lock.c_str(), long_ago), 0);

    PipeRun run(ProgramPath(c.program), {}, PortsAndClock(line.Path(), clock.Path()));
    if (c.kind == S_IFIFO) {
      EXPECT_EQ(run.Wait(10s), 68) << context << "\n" << run.Errors();
      EXPECT_NE(run.Errors().find(line.Path() + ": held by another program (" + lock +
                                  ": a FIFO, not a lock file)"),
                std::string::npos)
          << context << "\n" << run.Errors();
      EXPECT_EQ(line.Opens(), 0) << context;
      struct stat st {};
      EXPECT_TRUE(lstat(lock.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << context;
      unlink(lock.c_str());
    } else {
      EXPECT_TRUE(WaitForOpen(line, 20s)) << context << "\n" << run.Errors();
      EXPECT_EQ(ReadFile(lock), LockTextOf(run.Pid())) << context;
      run.Signal(SIGTERM);
      EXPECT_EQ(run.Wait(20s), 128 + SIGTERM) << context;
      EXPECT_NE(run.Errors().find("; stale lock file " + lock + " taken over: it named no process (" +
                                  c.name + ")"),
                std::string::npos)
          << context << "\n" << run.Errors();
      EXPECT_FALSE(Exists(lock)) << context;
    }
  }
}

// A serial terminal program that keeps only the lock file and telclock keep
// each other off the line, whichever comes first.
TEST(LockFileTest, TelclockAndATerminalProgramLockEachOtherOut) {
  const char* const terminal_program = "/usr/bin/minicom";
  if (access(terminal_program, X_OK) != 0) GTEST_SKIP() << terminal_program << " is not installed";
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  VirtualClockFile clock;
  TempDir home;
  TerminalOptions options;
  options.env = {{"HOME", home.Path()}, {"LANG", "C"}};
  options.errors_on_terminal = true;  // minicom says "is locked" on standard error

  {
    // minicom first: telclock is refused before it opens the device.
    SilentLine line;
    const std::string lock = LockPathOf(line.Path());
    TerminalRun minicom(terminal_program, {"-D", line.Path()}, options);
    bool locked = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !locked && std::chrono::steady_clock::now() < until;) {
      locked = ReadFile(lock) == LockTextOf(minicom.Pid());
      if (!locked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(locked) << ReadFile(lock) << "\n" << minicom.CurrentScreen().Dump();
    const int opens = line.Opens();

    PipeRun run(ProgramPath("telclock"), {}, PortsAndClock(line.Path(), clock.Path()));
    EXPECT_EQ(run.Wait(30s), 68) << run.Output();
    EXPECT_NE(run.Output().find(kTrap68), std::string::npos) << run.Output();
    EXPECT_EQ(line.Opens(), opens);
    EXPECT_EQ(ReadFile(lock), LockTextOf(minicom.Pid()));
    minicom.Signal(SIGTERM);
    minicom.Wait(20s);
  }
  {
    // telclock first: minicom finds the device locked and leaves it alone.
    SilentLine line;
    const std::string lock = LockPathOf(line.Path());
    PipeRun run(ProgramPath("telclock"), {}, PortsAndClock(line.Path(), clock.Path()));
    bool locked = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !locked && std::chrono::steady_clock::now() < until;) {
      locked = ReadFile(lock) == LockTextOf(run.Pid());
      if (!locked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(locked);
    const int opens = line.Opens();
    TerminalRun minicom(terminal_program, {"-D", line.Path()}, options);
    EXPECT_NE(minicom.Wait(20s), 0);
    EXPECT_TRUE(minicom.CurrentScreen().Contains("is locked")) << minicom.CurrentScreen().Dump();
    EXPECT_EQ(line.Opens(), opens);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(20s), 128 + SIGTERM);
    EXPECT_FALSE(Exists(lock));
  }
}

// A serial line whose settings the test can read from its master side.
class WatchedLine {
 public:
  WatchedLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "cannot make a pseudo-terminal";
      return;
    }
    path_ = name;
  }
  ~WatchedLine() {
    if (master_ >= 0) close(master_);
  }
  WatchedLine(const WatchedLine&) = delete;
  WatchedLine& operator=(const WatchedLine&) = delete;
  const std::string& Path() const { return path_; }
  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  void Set(const termios& t) const { tcsetattr(master_, TCSANOW, &t); }

 private:
  int master_ = -1;
  std::string path_;
};

// The emergency ends (a second stop signal before the first has been acted
// on, a crash) put the port's earlier settings back and remove the lock file,
// as the ordinary release does.
TEST(EmergencyTest, TheEmergencyEndsRestoreThePort) {
  static const struct {
    const char* name;
    const char* program;
    std::vector<int> signals;
  } kCases[] = {
      {"two SIGTERMs", "telclock", {SIGTERM, SIGTERM}},
      {"SIGINT then SIGQUIT", "telclkfd", {SIGINT, SIGQUIT}},
      {"a crash", "telclock", {SIGSEGV}},
  };
  VirtualClockFile clock;
  for (const auto& c : kCases) {
    WatchedLine line;
    termios earlier = line.Settings();
    earlier.c_lflag |= ICANON | ECHO;
    earlier.c_cflag &= ~HUPCL;
    cfsetospeed(&earlier, B9600);
    cfsetispeed(&earlier, B9600);
    line.Set(earlier);
    earlier = line.Settings();

    PipeRun run(ProgramPath(c.program), {}, PortsAndClock(line.Path(), clock.Path()));
    bool raw = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !raw && std::chrono::steady_clock::now() < until;) {
      const termios now = line.Settings();
      raw = cfgetospeed(&now) == B1200 && (now.c_lflag & ICANON) == 0;
      if (!raw) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(raw) << c.name << ": the port was never set up\n" << run.Output();
    for (int signal : c.signals) run.Signal(signal);
    EXPECT_NE(run.Wait(30s), -1) << c.name;

    const termios after = line.Settings();
    EXPECT_EQ(after.c_lflag, earlier.c_lflag) << c.name;
    EXPECT_EQ(after.c_iflag, earlier.c_iflag) << c.name;
    EXPECT_EQ(after.c_oflag, earlier.c_oflag) << c.name;
    EXPECT_EQ(after.c_cflag, earlier.c_cflag | HUPCL) << c.name;
    EXPECT_EQ(cfgetospeed(&after), B9600) << c.name;
    if (LockFolderWritable()) {
      EXPECT_FALSE(Exists(LockPathOf(line.Path()))) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Raised privilege.

// A copy of the program with a file capability, run by the user nobody,
// takes its built-in device: the device variables of nobody's environment
// are not read. The copies here are built
// with built-in devices in this build's folder, and each one leads to a line
// that nobody answers, so the run never gets as far as setting a clock; it is
// stopped once it has opened its device.
TEST(PrivilegeTest, AFileCapabilityKeepsTheBuiltInDevices) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and " << kSetpriv;

  const std::string fixed = TELCLOCK_E2E_FIXED_DEVICES;
  static const struct {
    const char* program;
    const char* copy_of;
    const char* builtin;  // in the fixed folder
  } kCases[] = {
      {"telclock", TELCLOCK_E2E_TELCLOCK_FIXED, "com1"},
      {"telclkfd", TELCLOCK_E2E_TELCLKFD_FIXED, "port0"},
  };
  for (const auto& c : kCases) {
    const std::string context = c.program;
    const CapabilityCopy copy_of(c.copy_of, c.program);
    if (!copy_of.ok()) GTEST_SKIP() << copy_of.Why();
    const std::string& copy = copy_of.Path();
    const BuiltinDevice builtin_device(fixed + "/" + c.builtin);
    ASSERT_TRUE(builtin_device.ok());
    const SilentLine& builtin_line = builtin_device.Line();
    const std::string& builtin = builtin_device.Path();
    SilentLine named_line;
    ASSERT_TRUE(GiveToNobody(named_line));
    NobodysFolder folder;
    ASSERT_TRUE(folder.ok());
    // A clock file the run would refuse before the call (75) if it read the
    // variable: the built-in device opened shows that it did not. The line
    // never answers, so the system clock is never set.
    const std::string clock = folder.File("clock");
    std::ofstream(clock) << "not an offset\n";

    PipeRun run(kSetpriv, AsNobody(copy), PortsAndClock(named_line.Path(), clock));
    EXPECT_TRUE(WaitForOpen(builtin_line, 20s)) << context << ": the built-in device was not opened\n"
                                                << run.Output() << run.Errors();
    EXPECT_EQ(named_line.Opens(), 0) << context << ": the environment's device was opened";
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(30s), 128 + SIGTERM) << context << "\n" << run.Output() << run.Errors();
    // The report line names the device the run used.
    EXPECT_NE(run.Errors().find("(" + builtin + ")"), std::string::npos) << context << "\n"
                                                                        << run.Errors();
    EXPECT_EQ(run.Errors().find(named_line.Path()), std::string::npos) << context;
    EXPECT_EQ(ReadFile(clock), "not an offset\n") << context;
  }
}

}  // namespace
}  // namespace telclock::e2e
