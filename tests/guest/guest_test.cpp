// Both programs on real serial drivers: a small Linux guest under QEMU, its
// second UART (the kernel's 8250 driver) or a USB serial adapter (FTDI, the
// ftdi_sio driver) wired to modemsim on this machine. The guest's init runs
// the program and reports on the guest's console (see init); this side plays
// the line between the guest's port and the simulator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kGuestDir = TELCLOCK_GUEST_DIR;

constexpr std::string_view kDownloaded = "Downloaded time and date successfully.";
constexpr std::string_view kOldNew = "         Old         New";
constexpr std::string_view kNoResponse = "No response from modem";
constexpr std::string_view kNoConnection = "No connection";
constexpr std::string_view kNoTimeData = "Connection error - no time data received";

// The simulated service's time at its start: far from the guest's clock, so
// that a clock left alone never passes for one set.
constexpr std::string_view kServiceStart = "2031-03-04 05:06:07";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last line with something on it, without its trailing blanks.
std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = Trimmed(*it);
    if (!line.empty()) return line;
  }
  return {};
}

// Why the guest cannot run here, or nothing when it can.
std::optional<std::string> WhyNoGuest() {
  const std::string skipped = Trimmed(ReadFile(kGuestDir + "/skipped"));
  if (!skipped.empty()) return skipped;
  struct stat st;
  for (const char* name : {"vmlinuz", "initramfs.gz", "accel"}) {
    if (stat((kGuestDir + "/" + name).c_str(), &st) != 0) {
      return "the guest machine is not prepared (" + kGuestDir + "/" + name +
             " missing; the test GuestMachine.Prepare makes it)";
    }
  }
  return std::nullopt;
}

enum class Port { kUart, kUsb };
enum class Wiring {
  kLinesUp,   // a socket to this side: the modem lines read high (CTS, DSR, CD)
  kLinesLow,  // the simulator's pseudo-terminal itself: the lines read low
};

struct GuestOptions {
  std::string program;            // telclock or telclkfd
  std::vector<std::string> args;  // its arguments
  Port port = Port::kUart;
  Wiring wiring = Wiring::kLinesUp;
  bool keyboard = false;  // standard input a terminal of the guest
  std::string stty;       // the port's settings before the run, as stty's arguments
  bool default_ports = false;  // the programs' own devices, not the port
  std::string signal;          // SIGNAL@SECONDS: sent to the program after its start
};

GuestOptions Options(std::string program, std::vector<std::string> args, Port port) {
  GuestOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.port = port;
  return o;
}

// What the host does to the line once a text has passed on it.
struct LineAction {
  enum class Direction { kToModem, kToGuest } direction;
  std::string after;  // the whole text so far in that direction contains it
  enum class What { kBreak, kUnplug } what;
};

// One guest machine running one case, and the line between its port and the
// simulator. The pseudo-terminal of the simulator is held open while the
// guest reports DTR high, so that the simulator sees the call start when the
// program raises DTR and hang up when DTR drops, as a modem does.
class GuestRun {
 public:
  GuestRun(const GuestOptions& options, const ModemSimRun& sim,
           std::vector<LineAction> actions = {})
      : options_(options), sim_link_(sim.Path()), actions_(std::move(actions)) {
    const std::string accel = Trimmed(ReadFile(kGuestDir + "/accel"));
    std::string args;
    for (const std::string& a : options.args) args += (args.empty() ? "" : ",") + a;
    // no_timer_check: an emulated processor that the host keeps waiting can
    // miss the kernel's early check of the timer interrupt, which then panics.
    std::string append = "console=ttyS0 loglevel=1 panic=-1 no_timer_check tc_mode=run tc_prog=" +
                         options.program + " tc_port=" +
                         (options.port == Port::kUart ? "ttyS1" : "ttyUSB0") +
                         " tc_tty=" + (options.keyboard ? "1" : "0");
    if (!args.empty()) append += " tc_args=" + args;
    if (!options.stty.empty()) append += " tc_stty=" + options.stty;
    if (options.default_ports) append += " tc_ports=default";
    if (!options.signal.empty()) append += " tc_signal=" + options.signal;
    console_path_ = dir_.File("console.log");
    socket_path_ = dir_.File("modem.sock");
    monitor_path_ = dir_.File("monitor.sock");
    std::vector<std::string> argv = {
        "qemu-system-x86_64", "-machine", "pc,accel=" + accel, "-smp", "2", "-m", "256",
        "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kGuestDir + "/vmlinuz", "-initrd", kGuestDir + "/initramfs.gz",
        "-append", append,
        "-chardev", "file,id=console,path=" + console_path_, "-serial", "chardev:console",
        "-monitor", "unix:" + monitor_path_ + ",server=on,wait=off"};
    if (accel == "kvm") argv.insert(argv.begin() + 3, {"-cpu", "host"});
    if (options.wiring == Wiring::kLinesLow) {
      argv.insert(argv.end(), {"-chardev", "serial,id=modem,path=" + sim_link_});
    } else {
      // A multiplexer in front of the socket: its escape Ctrl-A b sends a
      // break, and a Ctrl-A in the data is doubled.
      argv.insert(argv.end(),
                  {"-chardev",
                   "socket,id=modem,path=" + socket_path_ + ",server=on,wait=off,mux=on"});
    }
    if (options.port == Port::kUart) {
      argv.insert(argv.end(), {"-serial", "chardev:modem"});
    } else {
      argv.insert(argv.end(), {"-usb", "-device", "usb-serial,chardev=modem,id=adapter"});
    }
    for (const std::string& a : argv) command_ += a + " ";
    Start(argv);
    if (qemu_ > 0) pump_ = std::thread([this] { Pump(); });
  }

  ~GuestRun() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (qemu_ > 0 && !exited_) {
      kill(qemu_, SIGKILL);
      waitpid(qemu_, nullptr, 0);
    }
    for (int fd : {socket_fd_, pty_fd_, monitor_fd_, console_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Waits until the guest reports its end (or QEMU ends). False at the
  // timeout, when the guest is stopped.
  bool WaitForEnd(std::chrono::seconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || exited_) return ended_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The payload of the first report of the kind ("EXIT", "CLOCK", ...).
  std::optional<std::string> Report(std::string_view kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, payload] : reports_) {
      if (k == kind) return payload;
    }
    return std::nullopt;
  }
  std::vector<std::string> Reports(std::string_view kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all;
    for (const auto& [k, payload] : reports_) {
      if (k == kind) all.push_back(payload);
    }
    return all;
  }

  // The program's exit status, its standard output and error.
  std::optional<int> Status() const {
    const auto exit = Report("EXIT");
    if (!exit) return std::nullopt;
    std::istringstream in(*exit);
    double at = 0;
    int status = -1;
    in >> at >> status;
    return status;
  }
  // Seconds from the program's start to its end, by the guest's clock.
  double Elapsed() const {
    const auto run = Report("RUN");
    const auto exit = Report("EXIT");
    if (!run || !exit) return -1;
    return std::stod(*exit) - std::stod(*run);
  }
  std::string Output() const { return Base64Decode(Report("OUT").value_or("")); }
  std::string Errors() const { return Base64Decode(Report("ERR").value_or("")); }
  // The program's --trace file, when it was given /trace.
  std::string Trace() const { return Base64Decode(Report("TRACE").value_or("")); }

  // Each byte this side passed to the guest's port, with when it did
  // (seconds of the epoch, this machine's clock).
  std::vector<std::pair<double, unsigned char>> ToGuest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return to_guest_times_;
  }

  // Everything the guest wrote on its console, and how QEMU was started.
  std::string Context() const {
    return "QEMU: " + command_ + "\n--- guest console ---\n" + ReadFile(console_path_) +
           "--- program's output ---\n" + Output() + "--- standard error ---\n" + Errors();
  }

  // When the host stopped the simulator's call, seconds of the epoch (0: never).
  double HungUpAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_up_at_;
  }
  // Whether each action has been taken.
  std::vector<bool> ActionsTaken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

 private:
  void Start(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const std::string log = dir_.File("qemu.err");
    qemu_ = fork();
    if (qemu_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      int err_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null_fd, 0);
      dup2(err_fd, 1);
      dup2(err_fd, 2);
      setpgid(0, 0);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    if (qemu_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }

  static int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
      } else {
        return;
      }
    }
  }

  void OpenCall() {
    pty_fd_ = open(sim_link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty_fd_ < 0) return;
    termios t{};
    tcgetattr(pty_fd_, &t);
    cfmakeraw(&t);
    tcsetattr(pty_fd_, TCSANOW, &t);
    WriteAll(pty_fd_, pending_);
    pending_.clear();
  }
  void HangUp() {
    if (pty_fd_ < 0) return;
    close(pty_fd_);
    pty_fd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    hung_up_at_ = std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  }

  void Monitor(const std::string& command) {
    if (monitor_fd_ < 0) monitor_fd_ = Connect(monitor_path_);
    if (monitor_fd_ >= 0) WriteAll(monitor_fd_, command + "\n");
  }

  void Take(size_t i) {
    const LineAction& a = actions_[i];
    if (a.what == LineAction::What::kBreak) {
      WriteAll(socket_fd_, "\x01" "b");
    } else {
      // The adapter unplugged: its lines drop with it, so the modem hangs up.
      Monitor("device_del adapter");
      unplugged_ = true;
      HangUp();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    taken_[i] = true;
  }
  void CheckActions(LineAction::Direction direction) {
    const std::string& text = direction == LineAction::Direction::kToModem ? to_modem_ : to_guest_;
    for (size_t i = 0; i < actions_.size(); ++i) {
      if (!taken_[i] && actions_[i].direction == direction &&
          text.find(actions_[i].after) != std::string::npos) {
        Take(i);
      }
    }
  }

  // One report line from the guest's console.
  void OnReport(const std::string& kind, const std::string& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.emplace_back(kind, payload);
      if (kind == "END") ended_ = true;
    }
    if (kind == "LINES" && options_.wiring == Wiring::kLinesUp) {
      const bool dtr = payload.find("DTR=1") != std::string::npos;
      if (dtr && pty_fd_ < 0 && !unplugged_) OpenCall();
      if (!dtr && pty_fd_ >= 0) HangUp();
    }
  }

  void ReadConsole() {
    if (console_fd_ < 0) console_fd_ = open(console_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (console_fd_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(console_fd_, buf, sizeof buf)) > 0) {
      console_.append(buf, static_cast<size_t>(n));
    }
    size_t eol;
    while ((eol = console_.find('\n')) != std::string::npos) {
      std::string line = console_.substr(0, eol);
      console_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t at = line.find("@@TC ");
      if (at == std::string::npos) continue;
      line.erase(0, at + 5);
      const size_t space = line.find(' ');
      OnReport(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
  }

  void Pump() {
    taken_.assign(actions_.size(), false);
    char buf[1024];
    while (!stop_) {
      if (options_.wiring == Wiring::kLinesUp && socket_fd_ < 0) socket_fd_ = Connect(socket_path_);
      pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {pty_fd_, POLLIN, 0}};
      poll(fds, 2, 10);
      if (socket_fd_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = read(socket_fd_, buf, sizeof buf);
        if (n > 0) {
          const std::string_view data(buf, static_cast<size_t>(n));
          to_modem_.append(data);
          if (pty_fd_ >= 0) {
            WriteAll(pty_fd_, data);
          } else {
            pending_.append(data);  // written once DTR is seen high
          }
          CheckActions(LineAction::Direction::kToModem);
        } else if (n == 0) {
          close(socket_fd_);
          socket_fd_ = -2;  // QEMU has gone
        }
      }
      if (pty_fd_ >= 0 && (fds[1].revents & POLLIN)) {
        const ssize_t n = read(pty_fd_, buf, sizeof buf);
        if (n > 0) {
          std::string data;
          for (ssize_t i = 0; i < n; ++i) {
            data.push_back(buf[i]);
            if (buf[i] == '\x01') data.push_back('\x01');  // the multiplexer's escape
          }
          to_guest_.append(buf, static_cast<size_t>(n));
          WriteAll(socket_fd_, data);
          {
            const double now = std::chrono::duration<double>(
                std::chrono::system_clock::now().time_since_epoch()).count();
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
              to_guest_times_.emplace_back(now, static_cast<unsigned char>(buf[i]));
            }
          }
          CheckActions(LineAction::Direction::kToGuest);
        }
      }
      ReadConsole();
      int status = 0;
      if (!exited_ && waitpid(qemu_, &status, WNOHANG) == qemu_) {
        ReadConsole();
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
      }
    }
    HangUp();
  }

  GuestOptions options_;
  std::string sim_link_;
  std::vector<LineAction> actions_;
  std::vector<bool> taken_;
  TempDir dir_;
  std::string console_path_, socket_path_, monitor_path_, command_;
  pid_t qemu_ = -1;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  int socket_fd_ = -1, pty_fd_ = -1, monitor_fd_ = -1, console_fd_ = -1;
  bool unplugged_ = false;
  std::string console_, pending_, to_modem_, to_guest_;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::vector<std::pair<double, unsigned char>> to_guest_times_;
  bool ended_ = false;
  bool exited_ = false;
  double hung_up_at_ = 0;
};

// A mark as the simulator logged it: when its * was written, and the UTC
// second its line names.
struct Mark {
  double at = 0;
  int64_t utc = 0;  // seconds of the epoch
};

std::optional<Mark> ParseMark(const ModemSimLogLine& line) {
  std::istringstream in(line.payload);
  Mark m;
  int mjd = 0, day = 0;
  std::string hhmmss;
  if (!(in >> m.at >> mjd >> day >> hhmmss) || hhmmss.size() != 6) return std::nullopt;
  const int h = std::stoi(hhmmss.substr(0, 2)), min = std::stoi(hhmmss.substr(2, 2)),
            sec = std::stoi(hhmmss.substr(4, 2));
  m.utc = (int64_t{mjd} - 40587) * 86400 + h * 3600 + min * 60 + sec;
  return m;
}

std::vector<ModemSimLogLine> OfKind(const std::vector<ModemSimLogLine>& log,
                                    std::string_view kind) {
  std::vector<ModemSimLogLine> out;
  for (const ModemSimLogLine& l : log) {
    if (l.kind == kind) out.push_back(l);
  }
  return out;
}

std::string DumpLog(const std::vector<ModemSimLogLine>& log) {
  std::string out = "--- modemsim log ---\n";
  for (const ModemSimLogLine& l : log) {
    char at[32];
    std::snprintf(at, sizeof at, "%.6f", l.time);
    out += std::string(at) + " " + l.kind + " " + l.payload + "\n";
  }
  return out;
}

// The guest's DTR and RTS after the run: low by the last report of the
// watcher, which saw them high during the run; and, for the UART, by the
// serial core's own line of the port.
void ExpectLinesLowAfterTheRun(const GuestRun& guest, Port port, const std::string& context) {
  const std::vector<std::string> lines = guest.Reports("LINES");
  const bool raised = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("DTR=1") != std::string::npos && l.find("RTS=1") != std::string::npos;
  });
  EXPECT_TRUE(raised) << "DTR and RTS were never seen high\n" << context;
  ASSERT_FALSE(lines.empty()) << context;
  EXPECT_NE(lines.back().find("DTR=0 RTS=0"), std::string::npos)
      << "last report of the lines: " << lines.back() << "\n" << context;
  if (port == Port::kUart) {
    const std::string serial = guest.Report("SERIAL").value_or("");
    EXPECT_NE(serial.find("uart:16550A"), std::string::npos) << serial << "\n" << context;
    EXPECT_EQ(serial.find("DTR"), std::string::npos) << serial << "\n" << context;
    EXPECT_EQ(serial.find("RTS"), std::string::npos) << serial << "\n" << context;
  }
}

// An FTDI adapter's receive latency timer while the program holds the port:
// its driver set the shortest (1 ms) after the program's start, and the
// timer the adapter had before the run once it ended, by the requests seen
// on the bus and by the driver's own account of it.
void ExpectLatencyTimerShortWhileHeld(const GuestRun& guest, const std::string& context) {
  const std::optional<std::string> before = guest.Report("TIMER-BEFORE");
  ASSERT_TRUE(before.has_value()) << "the adapter has no latency timer\n" << context;
  EXPECT_EQ(guest.Report("TIMER-AFTER"), before) << context;
  const double run = std::stod(guest.Report("RUN").value_or("0"));
  std::vector<int> set;  // the timer's values the driver sent since the start
  for (const std::string& l : guest.Reports("LATENCY")) {
    std::istringstream in(l);
    double at = 0;
    int ms = -1;
    in >> at >> ms;
    if (at >= run) set.push_back(ms);
  }
  ASSERT_FALSE(set.empty()) << "no latency timer set during the run\n" << context;
  EXPECT_EQ(set.front(), 1) << context;
  EXPECT_EQ(std::to_string(set.back()), *before) << context;
}

// The final block of a run that set the clock, in line mode: the notice, the
// heading, the time and the date with the new date of the service.
void ExpectFinalBlock(const std::string& output, std::string_view new_date,
                      const std::string& context) {
  const std::vector<std::string> lines = Lines(output);
  ASSERT_GE(lines.size(), 5u) << context;
  const size_t n = lines.size();
  EXPECT_EQ(lines[n - 5], kDownloaded) << context;
  EXPECT_EQ(lines[n - 3], kOldNew) << context;
  EXPECT_EQ(lines[n - 2].substr(0, 6), "Time  ") << context;
  EXPECT_EQ(lines[n - 1].substr(0, 6), "Date  ") << context;
  EXPECT_EQ(lines[n - 1].substr(std::min<size_t>(18, lines[n - 1].size())), new_date) << context;
}

// The clock file holds the offset that takes the guest's clock to the UTC of
// the mark used (the second), as near as the guest's clock agrees with this
// machine's: it starts from the emulated real-time clock, in whole seconds.
void ExpectClockSet(const GuestRun& guest, const std::vector<ModemSimLogLine>& log,
                    const std::string& context) {
  const std::vector<ModemSimLogLine> marks = OfKind(log, "MARK");
  ASSERT_GE(marks.size(), 2u) << context;
  const std::optional<Mark> used = ParseMark(marks[1]);
  ASSERT_TRUE(used.has_value()) << context;
  const std::string clock = guest.Report("CLOCK").value_or("");
  ASSERT_FALSE(clock.empty()) << "no clock file\n" << context;
  const double offset = std::stod(clock) / 1e9;
  const double expected = static_cast<double>(used->utc) - used->at;
  EXPECT_NEAR(offset, expected, 2.5) << "clock file " << clock << "\n" << context;
}

class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = WhyNoGuest()) GTEST_SKIP() << "guest tests skipped: " << *why;
  }
  static std::vector<std::string> SimArgs(std::string dial_delay = "0.5") {
    return {"--start", std::string(kServiceStart), "--dial-delay", dial_delay};
  }
};

// ---------------------------------------------------------------------------
// A whole run of each program on each kind of port.

struct SuccessCase {
  const char* name;
  const char* program;
  const char* port_switch;
  Port port;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class GuestSuccessTest : public GuestTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(GuestSuccessTest, SetsTheClockAndLeavesTheLinesLow) {
  const SuccessCase& c = GetParam();
  ModemSimRun sim("normal", SimArgs());
  ASSERT_TRUE(sim.Ready());
  GuestRun guest(Options(c.program, {c.port_switch, "/N123"}, c.port), sim);
  const bool ended = guest.WaitForEnd(100s);
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string context = c.name + std::string("\n") + guest.Context() + DumpLog(log);
  ASSERT_TRUE(ended) << context;
  EXPECT_EQ(guest.Status(), 0) << context;
  ExpectFinalBlock(guest.Output(), "03-04-2031", context);
  ExpectClockSet(guest, log, context);
  ExpectLinesLowAfterTheRun(guest, c.port, context);
  if (c.port == Port::kUsb) ExpectLatencyTimerShortWhileHeld(guest, context);
  // The simulator heard the commands and saw the call end when DTR dropped.
  EXPECT_FALSE(OfKind(log, "CMD").empty()) << context;
  EXPECT_TRUE(sim.WaitForLog("HANGUP", 5s)) << context;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, GuestSuccessTest,
    ::testing::Values(SuccessCase{"TelclockOnTheUart", "telclock", "/C2", Port::kUart},
                      SuccessCase{"TelclkfdOnTheUart", "telclkfd", "/C1", Port::kUart},
                      SuccessCase{"TelclockOnTheUsbAdapter", "telclock", "/C2", Port::kUsb},
                      SuccessCase{"TelclkfdOnTheUsbAdapter", "telclkfd", "/C1", Port::kUsb}),
    [](const ::testing::TestParamInfo<SuccessCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace telclock::e2e

namespace telclock::e2e {
namespace {

// ---------------------------------------------------------------------------
// CTS held low: the UART driver keeps TELCLKFD's commands queued (CTS/RTS
// flow control), so the modem never answers. The release must discard that
// output: the driver's close otherwise waits its closing time (30 s) for it.

TEST_F(GuestTest, TelclkfdWithCtsLowGivesUpInTheDesignedTime) {
  ModemSimRun sim("normal", SimArgs());
  ASSERT_TRUE(sim.Ready());
  GuestOptions options = Options("telclkfd", {"/C1", "/N123"}, Port::kUart);
  options.wiring = Wiring::kLinesLow;
  options.stty = "crtscts";
  GuestRun guest(options, sim);
  const bool ended = guest.WaitForEnd(100s);
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string context = guest.Context() + DumpLog(log);
  ASSERT_TRUE(ended) << context;
  EXPECT_EQ(guest.Status(), 10) << context;
  EXPECT_EQ(LastLine(guest.Output()), kNoResponse) << context;
  EXPECT_TRUE(OfKind(log, "RX").empty()) << "a command left with CTS low\n" << context;
  // The pause (2 s), the init command (1 s) and its wait (5 s), then the
  // release: seconds, not the driver's 30 s closing wait on top.
  const double elapsed = guest.Elapsed();
  EXPECT_GE(elapsed, 7.5) << context;
  EXPECT_LT(elapsed, 25.0) << context;
  ExpectLinesLowAfterTheRun(guest, Port::kUart, context);
  EXPECT_NE(guest.Report("SERIAL").value_or("").find("tx:0 "), std::string::npos)
      << "the UART sent something\n" << context;
}

// ---------------------------------------------------------------------------
// A break on the line while TELCLOCK reads the service's header: the driver
// marks it in the data as one damaged character, TELCLOCK lets the line error
// go (57 is ignored) and shows the character, then sets the clock. QEMU hands
// the break to the UART at once, ahead of characters it still holds, so it
// lands a few characters before the point where it was sent: inside the
// header, well before the first mark.

TEST_F(GuestTest, TelclockCarriesOnAfterABreak) {
  ModemSimRun sim("normal", SimArgs());
  ASSERT_TRUE(sim.Ready());
  GuestRun guest(Options("telclock", {"/C2", "/N123"}, Port::kUart), sim,
                 {{LineAction::Direction::kToGuest, "\r\nTIME SERVICE SIMULATOR",
                   LineAction::What::kBreak}});
  const bool ended = guest.WaitForEnd(100s);
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string context = guest.Context() + DumpLog(log);
  ASSERT_TRUE(ended) << context;
  ASSERT_EQ(guest.ActionsTaken(), std::vector<bool>{true}) << context;
  EXPECT_EQ(guest.Status(), 0) << context;
  const std::string output = guest.Output();
  ExpectFinalBlock(output, "03-04-2031", context);
  ExpectClockSet(guest, log, context);
  // The break is character 0 with bit 7 set: code page 437's 128, once,
  // after the connection and before the time lines. The guest has no locale
  // but C, whose character set is ASCII, so the glyph is its nearest ASCII.
  const std::string damaged = "?";
  const size_t at = output.find(damaged);
  ASSERT_NE(at, std::string::npos) << context;
  EXPECT_EQ(output.find(damaged, at + 1), std::string::npos) << context;
  EXPECT_LT(output.find("CONNECT 1200"), at) << context;
  EXPECT_LT(at, output.find(" UTC *")) << context;
  // The driver counted one break.
  EXPECT_NE(guest.Report("SERIAL").value_or("").find(" brk:1 "), std::string::npos) << context;
  ExpectLinesLowAfterTheRun(guest, Port::kUart, context);
}

// ---------------------------------------------------------------------------
// The USB adapter unplugged in a wait: the kernel hangs the port up. The
// program sees silence, its time limit ends the wait with the designed
// message and status, and the keyboard's terminal is left as it was.

struct UnplugCase {
  const char* name;
  const char* program;
  LineAction when;
  int status;
  std::string_view message;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class GuestUnplugTest : public GuestTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(GuestUnplugTest, EndsWithTheDesignedFailure) {
  const UnplugCase& c = GetParam();
  ModemSimRun sim("normal", SimArgs("2"));
  ASSERT_TRUE(sim.Ready());
  GuestOptions options = Options(c.program, {"/C1", "/N123"}, Port::kUsb);
  options.keyboard = true;
  GuestRun guest(options, sim, {c.when});
  const bool ended = guest.WaitForEnd(140s);
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string context = c.name + std::string("\n") + guest.Context() + DumpLog(log);
  ASSERT_TRUE(ended) << context;
  ASSERT_EQ(guest.ActionsTaken(), std::vector<bool>{true}) << context;
  EXPECT_EQ(guest.Status(), c.status) << context;
  EXPECT_EQ(LastLine(guest.Output()), c.message) << context;
  const std::vector<std::string> lines = Lines(guest.Output());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Error"), std::string::npos) << context;
  }
  const auto before = guest.Report("TTY-BEFORE");
  ASSERT_TRUE(before.has_value()) << context;
  EXPECT_EQ(guest.Report("TTY-AFTER"), before) << context;
  EXPECT_EQ(guest.Output().find('\x1b'), std::string::npos) << context;
  // Standard error holds the one report line and nothing else.
  const std::vector<std::string> errors = Lines(guest.Errors());
  ASSERT_EQ(errors.size(), 1u) << context;
  // Standard error is a file in the guest, so the line starts with its date.
  EXPECT_TRUE(std::regex_search(
      errors[0], std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z " +
                            std::string(c.program) + ": ")))
      << context;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, GuestUnplugTest,
    ::testing::Values(
        UnplugCase{"TelclockInTheDialWait", "telclock",
                   {LineAction::Direction::kToModem, "ATDT123\r", LineAction::What::kUnplug},
                   11, kNoConnection},
        UnplugCase{"TelclkfdInTheMarkWait", "telclkfd",
                   {LineAction::Direction::kToGuest, "UTC *", LineAction::What::kUnplug},
                   12, kNoTimeData}),
    [](const ::testing::TestParamInfo<UnplugCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The programs' own default device, /dev/ttyS0, is this guest's console, as on
// many servers and virtual machines: refused before it is touched, as a port
// in use, and the console's settings are as they were.

struct ConsoleCase {
  const char* name;
  const char* program;
  const char* port_switch;
  std::string_view message;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class GuestConsoleTest : public GuestTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(GuestConsoleTest, TheConsoleIsRefused) {
  const ConsoleCase& c = GetParam();
  ModemSimRun sim("normal", SimArgs());
  ASSERT_TRUE(sim.Ready());
  GuestOptions options = Options(c.program, {c.port_switch}, Port::kUart);
  options.default_ports = true;
  GuestRun guest(options, sim);
  const bool ended = guest.WaitForEnd(100s);
  const std::string context = c.name + std::string("\n") + guest.Context();
  ASSERT_TRUE(ended) << context;
  EXPECT_EQ(guest.Status(), 68) << context;
  EXPECT_EQ(LastLine(guest.Output()), c.message) << context;
  EXPECT_EQ(guest.Output().find("ATV1Q0E1Z"), std::string::npos) << context;
  const auto before = guest.Report("CONSOLE-BEFORE");
  ASSERT_TRUE(before.has_value()) << context;
  EXPECT_EQ(guest.Report("CONSOLE-AFTER"), before) << context;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GuestConsoleTest,
    ::testing::Values(ConsoleCase{"TelclockCom1", "telclock", "/C1",
                                  "Error 68 has occurred! Program operation terminated."},
                      ConsoleCase{"TelclkfdPort0", "telclkfd", "/C0",
                                  "Error initializing FOSSIL port 0"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace telclock::e2e

namespace telclock::e2e {
namespace {

// ---------------------------------------------------------------------------
// The exact mode on the UART: at 1200 bit/s the 8250 driver raises a receive
// interrupt for every character (it sets the FIFO's trigger level to one byte
// below 2400 bit/s), so the `*` of a mark comes alone, a character before its
// line end, and its bracket is within the mode's 1 ms. Three marks a call, so
// that one held up on this loaded machine on its way to the guest does not
// decide the case.

// How far the clock as set read ahead of the service (negative: behind) at
// the moment this side passed the chosen mark's `*` to the guest, in
// seconds, as far as the guest's clock can be held against this machine's:
// a byte's instant in the guest's trace less the instant this side passed it
// on is the clocks' difference plus that byte's way into the program, and the
// least of these over the call stands for the difference. Nothing, with the
// reason in `why`, when the run does not tell.
std::optional<double> ExactSettingError(const GuestRun& guest,
                                        const std::vector<ModemSimLogLine>& log,
                                        std::string& why) {
  std::vector<std::pair<double, unsigned char>> taken;  // the guest's clock
  for (const std::string& line : Lines(guest.Trace())) {
    std::istringstream in(line);
    std::string monotonic, kind, hex;
    double real = 0;
    if (in >> monotonic >> real >> kind >> hex && kind == "RX") {
      taken.emplace_back(real, static_cast<unsigned char>(std::stoi(hex, nullptr, 16)));
    }
  }
  const std::vector<std::pair<double, unsigned char>> passed = guest.ToGuest();
  std::optional<size_t> first;
  for (size_t k = 0; !taken.empty() && k + taken.size() <= passed.size() && !first; ++k) {
    bool same = true;
    for (size_t i = 0; i < taken.size() && same; ++i) same = passed[k + i].second == taken[i].second;
    if (same) first = k;
  }
  if (!first) {
    why = "the trace's bytes are not those passed to the guest";
    return std::nullopt;
  }
  double difference = INFINITY;
  for (size_t i = 0; i < taken.size(); ++i) {
    difference = std::min(difference, taken[i].first - passed[*first + i].first);
  }
  // The chosen mark: its time line in the report line, its `*` in the log.
  static const std::regex kTimeLine("time line \"([0-9]{5}) [0-9]{3} ([0-9]{6}) UTC\"");
  std::smatch m;
  const std::string report = guest.Errors();
  if (!std::regex_search(report, m, kTimeLine)) {
    why = "no time line in the report line";
    return std::nullopt;
  }
  const std::string hhmmss = m[2];
  const int64_t utc = (std::stoll(m[1]) - 40587) * 86400 + std::stoi(hhmmss.substr(0, 2)) * 3600 +
                      std::stoi(hhmmss.substr(2, 2)) * 60 + std::stoi(hhmmss.substr(4, 2));
  std::optional<double> written;
  for (const ModemSimLogLine& l : OfKind(log, "MARK")) {
    const std::optional<Mark> mark = ParseMark(l);
    if (mark && mark->utc == utc) written = mark->at;
  }
  if (!written) {
    why = "the simulator sent no mark of the time line";
    return std::nullopt;
  }
  std::optional<double> star;
  for (const auto& [at, byte] : passed) {
    if (byte == '*' && at >= *written && !star) star = at;
  }
  const std::string clock = guest.Report("CLOCK").value_or("");
  if (!star || clock.empty()) {
    why = star ? "no clock file" : "the mark's * was never passed to the guest";
    return std::nullopt;
  }
  const double offset = static_cast<double>(std::stoll(clock)) / 1e9;
  return (*star + difference + offset) - static_cast<double>(utc);
}

struct ExactCase {
  const char* name;
  const char* program;
  const char* port_switch;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class GuestExactTest : public GuestTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(GuestExactTest, SetsTheClockToTheMarksInstant) {
  const ExactCase& c = GetParam();
  ModemSimRun sim("normal", SimArgs());
  ASSERT_TRUE(sim.Ready());
  GuestRun guest(Options(c.program,
                         {c.port_switch, "/N123", "--exact", "--samples=3", "--trace=/trace"},
                         Port::kUart),
                 sim);
  const bool ended = guest.WaitForEnd(100s);
  const std::vector<ModemSimLogLine> log = sim.Log();
  const std::string context = c.name + std::string("\n") + guest.Context() + DumpLog(log);
  ASSERT_TRUE(ended) << context;
  ASSERT_EQ(guest.Status(), 0) << context;
  EXPECT_NE(guest.Errors().find("(exact mode, "), std::string::npos) << context;
  // The FIFO's trigger while the port was held: one byte.
  for (const std::string& lines : guest.Reports("LINES")) {
    if (lines.find("DTR=1") != std::string::npos) {
      EXPECT_NE(lines.find(" TRIG=1"), std::string::npos) << lines << "\n" << context;
    }
  }
  // Within the mode's 1 ms behind the `*`, and half a millisecond either
  // way for the comparison of the clocks (a byte's way from this side into
  // the guest's program takes 0.05 to 0.6 ms).
  std::string why;
  const std::optional<double> error = ExactSettingError(guest, log, why);
  ASSERT_TRUE(error.has_value()) << why << "\n" << context;
  EXPECT_GE(*error, -0.0015) << context;
  EXPECT_LE(*error, 0.0005) << context;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GuestExactTest,
    ::testing::Values(ExactCase{"TelclockOnTheUart", "telclock", "/C2"},
                      ExactCase{"TelclkfdOnTheUart", "telclkfd", "/C1"}),
    [](const ::testing::TestParamInfo<ExactCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace telclock::e2e

namespace telclock::e2e {
namespace {

// ---------------------------------------------------------------------------
// A crash while the program holds the USB adapter (an abort sent to it in
// the call): no release runs, and the emergency restore puts the driver's
// earlier flags back, so the adapter's latency timer is as it was, not left
// at 1 ms for whatever opens it next.

struct AbortCase {
  const char* name;
  const char* program;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class GuestAbortTest : public GuestTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(GuestAbortTest, PutsTheAdaptersLatencyTimerBack) {
  const AbortCase& c = GetParam();
  ModemSimRun sim("normal", SimArgs("2"));
  ASSERT_TRUE(sim.Ready());
  GuestOptions options = Options(c.program, {"/C1", "/N123"}, Port::kUsb);
  options.signal = "ABRT@4";
  GuestRun guest(options, sim);
  const bool ended = guest.WaitForEnd(100s);
  const std::string context = c.name + std::string("\n") + guest.Context() + DumpLog(sim.Log());
  ASSERT_TRUE(ended) << context;
  EXPECT_EQ(guest.Status(), 128 + SIGABRT) << context;
  ExpectLatencyTimerShortWhileHeld(guest, context);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GuestAbortTest,
    ::testing::Values(AbortCase{"Telclock", "telclock"}, AbortCase{"Telclkfd", "telclkfd"}),
    [](const ::testing::TestParamInfo<AbortCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace telclock::e2e
