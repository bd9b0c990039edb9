// accuracy_bench: how exactly a whole run of telclock (or telclkfd) sets the
// clock from modemsim's time service at 1200 bit/s.
//
// Each run starts a fresh modemsim (normal scenario, real UTC clock, paced at
// 120 characters a second) and the program against it, one run after the
// other, with a virtual clock file set hours or days off, TZ=UTC and a known
// /D difference. On the real clock the simulator's marks fall on the real
// seconds. The programs' clock counts UTC (their local time is UTC plus the
// difference), so after the run it takes
//   - the offset the program wrote into the clock file. The clock was set to
//     the whole second S of the time line at a real instant t, so
//     offset = S - t, which gives t;
//   - from modemsim's log the instant the time line's * was written (MARK) and
//     the instant the carriage return after it was written (MARKCR).
// and reports
//   error       the virtual clock after the run minus the true time (real
//               UTC): offset = S - t (negative: the clock is behind);
//   CR->set     from the CR's arrival to the clock being set: t - MARKCR;
// and, to see where the time goes, second->CR (when the CR left after the
// second S: one character at 1200 bit/s and the simulator's own delay; the
// error is minus the sum of these two) and CR->hang-up (modemsim seeing the
// program's side close: telclock closes the link before it sets the clock,
// telclkfd after).
//
// The CR bounds what any run can do: the program cannot know the mark has
// come until the line end after it is in, one character time (8.33 ms) later.
//
// On a busy machine the simulator itself can be late, and its lateness would
// count against the program; so where it may, the benchmark runs modemsim at
// SCHED_FIFO on a processor of its own, with the program (and the load of
// --load) kept off that processor. --load N adds N busy loops beside the
// runs; --privilege runs the program without CAP_SYS_NICE, or with and
// without it in turn, so that both see the same machine.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// One character at 1200 bit/s with 8N1 framing: ten bits.
constexpr double kCharacterMs = 1000.0 / 120.0;
// The aim: a median error within 1 ms of one character time, the worst
// within 3 ms of it.
constexpr double kMedianAimMs = 1.0;
constexpr double kWorstAimMs = 3.0;
// The aim with the privilege, under load too: the worst error within 1 ms
// of one character time, the program's own part under 0.3 ms.
constexpr double kLoadWorstAimMs = 1.0;
constexpr double kLoadLatencyAimMs = 0.3;
// The simulator's real-time priority where the benchmark may give it one: it
// sleeps between its characters, so the throttling of real-time tasks never
// meets it.
constexpr int kSimulatorFifoPriority = 10;
// A CR this much later than one character after the mark was held up in the
// simulator.
constexpr double kLateCrMs = 1.0;
// MJD of 1 January 1970.
constexpr int64_t kMjdOfEpoch = 40'587;
// A whole run takes about 6 s; one that has not ended after this is stuck.
constexpr int64_t kRunTimeLimitNs = 90 * kNsPerSecond;
// The program's waits end early when midnight of its clock passes in them
// (the longest wait is 45 s); the virtual clock of a run keeps this far clear
// of midnight so that a run only measures the setting.
constexpr int64_t kMidnightClearanceNs = 120 * kNsPerSecond;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

int64_t RealNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && g_stop == 0) {
  }
}

int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// "1797964188.008406": epoch seconds with up to nine decimals, as nanoseconds.
std::optional<int64_t> ParseEpoch(std::string_view text) {
  const size_t dot = text.find('.');
  const std::optional<int64_t> whole = ParseInteger(text.substr(0, dot));
  if (!whole) return std::nullopt;
  int64_t ns = *whole * kNsPerSecond;
  if (dot == std::string_view::npos) return ns;
  std::string_view decimals = text.substr(dot + 1);
  if (decimals.empty() || decimals.size() > 9) return std::nullopt;
  int64_t fraction = 0;
  for (char c : decimals) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction = fraction * 10 + (c - '0');
  }
  for (size_t i = decimals.size(); i < 9; ++i) fraction *= 10;
  return ns + fraction;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The UTC second that "MJD DDD HHMMSS" names, as epoch seconds.
std::optional<int64_t> SecondOfFields(std::string_view fields) {
  if (fields.size() != 16 || fields[5] != ' ' || fields[9] != ' ') return std::nullopt;
  const std::string_view mjd = fields.substr(0, 5);
  const std::string_view hms = fields.substr(10, 6);
  if (!IsDigits(mjd) || !IsDigits(fields.substr(6, 3)) || !IsDigits(hms)) return std::nullopt;
  const int64_t hours = (hms[0] - '0') * 10 + (hms[1] - '0');
  const int64_t minutes = (hms[2] - '0') * 10 + (hms[3] - '0');
  const int64_t seconds = (hms[4] - '0') * 10 + (hms[5] - '0');
  return (*ParseInteger(mjd) - kMjdOfEpoch) * kSecondsPerDay + hours * 3600 + minutes * 60 + seconds;
}

struct LogEvent {
  int64_t at = 0;
  std::string kind;
  std::string payload;
};

std::vector<LogEvent> ParseLog(const std::string& text) {
  std::vector<LogEvent> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::optional<int64_t> at = ParseEpoch(std::string_view(line).substr(0, first));
    if (!at) continue;
    const size_t second = line.find(' ', first + 1);
    LogEvent e;
    e.at = *at;
    e.kind = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) e.payload = line.substr(second + 1);
    events.push_back(std::move(e));
  }
  return events;
}

// The instant in a MARK or MARKCR payload ("<epoch> <MJD DDD HHMMSS>") whose
// fields are the given ones.
std::optional<int64_t> InstantOf(const std::vector<LogEvent>& log, std::string_view kind,
                                 std::string_view fields) {
  for (const LogEvent& e : log) {
    if (e.kind != kind) continue;
    const size_t blank = e.payload.find(' ');
    if (blank == std::string::npos || std::string_view(e.payload).substr(blank + 1) != fields) continue;
    return ParseEpoch(std::string_view(e.payload).substr(0, blank));
  }
  return std::nullopt;
}

std::optional<int64_t> FirstOf(const std::vector<LogEvent>& log, std::string_view kind) {
  for (const LogEvent& e : log) {
    if (e.kind == kind) return e.at;
  }
  return std::nullopt;
}

// The fields "MJD DDD HHMMSS" of the last time line the program echoed (the
// one it set the clock from), found as "<16 fields> UTC *".
std::optional<std::string> LastTimeLine(const std::string& output) {
  std::optional<std::string> found;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const size_t end = line.find(" UTC *");
    if (end == std::string::npos || end < 16) continue;
    std::string fields = line.substr(end - 16, 16);
    if (SecondOfFields(fields)) found = fields;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Child processes.

// The capability sets of the calling process.
bool Capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool HoldsCapability(int capability) {
  __user_cap_data_struct data[2]{};
  return Capabilities(data) && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Takes CAP_SYS_NICE away from the calling process and from what it will
// execute, as a run started by a user without it: out of the bounding set
// (so that executing as root does not give it back), the ambient, the
// inheritable, the permitted and the effective sets.
bool DropSysNice() {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EINVAL) {
    if (HoldsCapability(CAP_SYS_NICE)) return false;
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (!Capabilities(data)) return false;
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  __user_cap_data_struct& d = data[CAP_SYS_NICE / 32];
  d.effective &= ~bit;
  d.permitted &= ~bit;
  d.inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  // Nor may the nice limit allow a raise.
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NICE, &none) == 0;
}

// Where and how a child runs: the processors it may use (none given: all of
// the benchmark's), SCHED_FIFO at a priority (0: the ordinary policy), and
// whether it runs without CAP_SYS_NICE.
struct Placement {
  std::optional<cpu_set_t> cpus;
  int fifo_priority = 0;
  bool without_sys_nice = false;

  // In the child, before it executes the program. Each child has a session
  // of its own, as a run from cron, a service or sudo has, so that the
  // kernel's session groups (autogroup) treat it as it would be treated there.
  bool Apply() const {
    if (setsid() < 0) return false;
    if (cpus && sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) return false;
    if (fifo_priority > 0) {
      const sched_param param{fifo_priority};
      if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
    }
    return !without_sys_nice || DropSysNice();
  }
};

// The nice value of a running process (field 19 of its stat line).
std::optional<int> NiceOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 19; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return ParseInteger(field);
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv[0] with `env`, standard input from /dev/null and standard
  // output and error to the given files, placed as `placement` says.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out, const std::string& err, const Placement& placement = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      if (!placement.Apply()) _exit(127);
      execve(args[0], args.data(), vars.data());
      _exit(127);
    }
    return true;
  }

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal for a signal), or nothing when the child is
  // still running after `limit_ns` or the benchmark was asked to stop.
  std::optional<int> Wait(int64_t limit_ns) {
    if (pid_ < 0) return status_;
    const int64_t until = RealNowNs() + limit_ns;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return std::nullopt;
      }
      if (g_stop != 0 || RealNowNs() >= until) return std::nullopt;
      // The benchmark looks in seldom, so as not to take time from the run.
      SleepNs(20 * kNsPerMs);
    }
  }

  // Ends a child that is still there: SIGTERM, then SIGKILL.
  void Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      SleepNs(10 * kNsPerMs);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Busy loops beside the runs: N processes that spin on the processors the
// program may use. Each ends by itself at a time limit (or when the
// benchmark dies), and the benchmark ends them by their process ids when its
// runs are over.
class BusyLoops {
 public:
  BusyLoops() = default;
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() { Stop(); }

  bool Start(int count, const std::optional<cpu_set_t>& cpus, int64_t limit_ns) {
    const pid_t parent = getpid();
    const int64_t until = RealNowNs() + limit_ns;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent) _exit(0);
        // Load from elsewhere: a session (and so a scheduling group) of its own.
        setsid();
        if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
        signal(SIGINT, SIG_IGN);  // a Ctrl-C reaches the benchmark, which ends them
        while (RealNowNs() < until) {
        }
        _exit(0);
      }
      pids_.push_back(pid);
    }
    return true;
  }

  // How many of them are still spinning.
  int Running() {
    int running = 0;
    for (pid_t& pid : pids_) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      running += pid > 0 ? 1 : 0;
    }
    return running;
  }

  void Stop() {
    for (pid_t pid : pids_) {
      if (pid > 0) kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The benchmark's environment without the variables that choose a port, a
// clock or a zone, with the run's own added.
std::vector<std::string> RunEnvironment(const std::vector<std::string>& own) {
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view var = *v;
    if (var.starts_with("TZ=") || var.starts_with("TELCLOCK_") || var.starts_with("TELCLKFD_")) continue;
    env.emplace_back(var);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

// ---------------------------------------------------------------------------
// One run.

struct Program {
  std::string name;
  std::string path;
  std::string port_variable;  // the variable that names the device of its default port
};

// How the simulator and the program are placed on the processors.
struct Placements {
  Placement simulator;
  Placement program;
};

struct Plan {
  int64_t clock_offset_ns = 0;  // the virtual clock's offset before the run
  int difference_hours = 0;     // /D
};

struct Result {
  bool ok = false;
  std::string failure;
  int64_t start_offset_ns = 0;
  int difference_hours = 0;
  int64_t error_ns = 0;    // the virtual clock after the run minus the true local time
  int64_t second_ns = 0;   // the second S of the time line, real UTC
  int64_t mark_ns = 0;     // the time line's * written
  int64_t cr_ns = 0;       // the CR after it written
  int64_t set_ns = 0;      // the clock set, derived from the offset written
  int64_t hangup_ns = 0;   // modemsim saw the program's side close
  std::optional<int> nice;  // the program's nice value two seconds into the run
  double ErrorMs() const { return static_cast<double>(error_ns) / kNsPerMs; }
  double LatencyMs() const { return static_cast<double>(set_ns - cr_ns) / kNsPerMs; }
  double SecondToCrMs() const { return static_cast<double>(cr_ns - second_ns) / kNsPerMs; }
  double HangupMs() const { return static_cast<double>(hangup_ns - cr_ns) / kNsPerMs; }
};

class Run {
 public:
  Run() {
    char pattern[] = "/tmp/telclock-accuracy.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) folder_ = made;
  }
  ~Run() {
    if (!keep_ && !folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& folder() const { return folder_; }
  bool kept() const { return keep_; }
  void Keep() { keep_ = true; }

  Result Execute(const Program& program, const Plan& plan, const Placements& placements) {
    Result r;
    r.start_offset_ns = plan.clock_offset_ns;
    r.difference_hours = plan.difference_hours;
    if (folder_.empty()) return Fail(r, "cannot make a folder under /tmp");
    const std::string link = folder_ + "/modem";
    const std::string log_path = folder_ + "/modemsim.log";
    const std::string clock_path = folder_ + "/clock";
    const std::string output_path = folder_ + "/output";
    if (!WriteFile(clock_path, std::to_string(plan.clock_offset_ns) + "\n")) {
      return Fail(r, "cannot write " + clock_path);
    }

    Child sim;
    if (!sim.Start({MODEMSIM_PATH, "--link", link, "--log", log_path}, RunEnvironment({}),
                   folder_ + "/modemsim.out", folder_ + "/modemsim.err", placements.simulator)) {
      return Fail(r, "cannot start " MODEMSIM_PATH);
    }
    bool ready = false;
    for (int i = 0; i < 500 && !ready && g_stop == 0; ++i) {
      struct stat st {};
      ready = lstat(link.c_str(), &st) == 0;
      if (!ready) SleepNs(10 * kNsPerMs);
    }
    if (!ready) return Fail(r, "modemsim did not publish its device");

    char difference[8];
    std::snprintf(difference, sizeof difference, "/D%+d", plan.difference_hours);
    Child run;
    if (!run.Start({program.path, difference},
                   RunEnvironment({"TZ=UTC", "TELCLOCK_CLOCK_FILE=" + clock_path,
                                   program.port_variable + "=" + link}),
                   output_path, folder_ + "/program.err", placements.program)) {
      return Fail(r, "cannot start " + program.path);
    }
    // Two seconds in, the program's own priority, as it runs the dialogue.
    std::optional<int> status = run.Wait(2 * kNsPerSecond);
    if (!status && g_stop == 0) {
      r.nice = NiceOf(run.pid());
      status = run.Wait(kRunTimeLimitNs);
    }
    if (!status) return Fail(r, g_stop != 0 ? "stopped" : program.name + " did not end");
    const std::optional<int> sim_status = sim.Wait(5 * kNsPerSecond);
    if (*status != 0) return Fail(r, program.name + " ended with status " + std::to_string(*status));
    if (!sim_status || *sim_status != 0) return Fail(r, "modemsim did not end cleanly after the hang-up");

    const std::string output = ReadFile(output_path);
    if (output.find("Downloaded time and date successfully.") == std::string::npos) {
      return Fail(r, "the run did not set the clock (see " + output_path + ")");
    }
    const std::optional<int64_t> offset = ParseInteger(ReadFile(clock_path));
    if (!offset) return Fail(r, "the clock file holds no offset");
    if (*offset == plan.clock_offset_ns) return Fail(r, "the clock file was not rewritten");

    const std::optional<std::string> fields = LastTimeLine(output);
    if (!fields) return Fail(r, "no time line in the program's echo");
    const std::vector<LogEvent> log = ParseLog(ReadFile(log_path));
    const std::optional<int64_t> mark = InstantOf(log, "MARK", *fields);
    const std::optional<int64_t> cr = InstantOf(log, "MARKCR", *fields);
    const std::optional<int64_t> hangup = FirstOf(log, "HANGUP");
    if (!mark || !cr) return Fail(r, "modemsim logged no MARK and MARKCR for " + *fields);
    if (!hangup) return Fail(r, "modemsim logged no hang-up");

    // The clock, which counts UTC whatever the difference, was set to the
    // line's second S at the real instant t: offset = S - t.
    const int64_t second_ns = *SecondOfFields(*fields) * kNsPerSecond;
    r.set_ns = second_ns - *offset;
    // The virtual clock reads real + offset, the true time is real UTC.
    r.error_ns = *offset;
    r.second_ns = second_ns;
    r.mark_ns = *mark;
    r.cr_ns = *cr;
    r.hangup_ns = *hangup;
    r.ok = true;
    return r;
  }

 private:
  Result Fail(Result& r, std::string why) {
    r.ok = false;
    r.failure = std::move(why);
    if (g_stop == 0) Keep();  // for a look at what went wrong
    return r;
  }

  std::string folder_;
  bool keep_ = false;
};

// ---------------------------------------------------------------------------
// Plans, statistics and output.

// A fixed sequence, so that every invocation tries the same offsets.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Run i's virtual clock: 1 hour to 4 days off, slow and fast in turn, with a
// sub-second part of its own; and a difference from a table that holds both
// signs and values that carry the hour over midnight.
Plan PlanOf(int i, uint64_t& state) {
  static constexpr int kDifferences[] = {-5, 3, 0, -11, 9, -1, 12, -8, 5, -3};
  Plan p;
  const int64_t seconds = 3600 + static_cast<int64_t>(SplitMix(state) % (4 * kSecondsPerDay - 3600));
  const int64_t fraction = static_cast<int64_t>(SplitMix(state) % kNsPerSecond);
  p.clock_offset_ns = (i % 2 == 0 ? -1 : 1) * (seconds * kNsPerSecond + fraction);
  p.difference_hours = kDifferences[i % std::size(kDifferences)];
  return p;
}

// Moves the virtual clock an hour back while its time of day, from now to the
// end of the run, would come near midnight.
void ClearOfMidnight(Plan& p) {
  const int64_t day_ns = kSecondsPerDay * kNsPerSecond;
  for (;;) {
    const int64_t time_of_day = FloorMod(RealNowNs() + p.clock_offset_ns, day_ns);
    if (time_of_day + kMidnightClearanceNs < day_ns) return;
    p.clock_offset_ns -= 3600 * kNsPerSecond;
  }
}

std::string OffsetText(int64_t ns) {
  const char sign = ns < 0 ? '-' : '+';
  const int64_t ms = std::llabs(ns) / kNsPerMs;
  const int64_t s = ms / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%c%lldd %02lld:%02lld:%02lld.%03lld", sign,
                static_cast<long long>(s / kSecondsPerDay), static_cast<long long>(s / 3600 % 24),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

struct Summary {
  double median = 0;
  double mean = 0;
  double worst = 0;  // farthest from zero
};

Summary Summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  double sum = 0;
  for (double v : values) {
    sum += v;
    if (std::fabs(v) > std::fabs(s.worst)) s.worst = v;
  }
  s.mean = sum / static_cast<double>(n);
  return s;
}

std::string FirstLine(const std::string& path, std::string_view prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

std::string LoadAverage() {
  std::string text = FirstLine("/proc/loadavg", "");
  // "0.52 0.58 0.59 1/467 12345": the three averages.
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

void PrintMachine() {
  std::string cpu = FirstLine("/proc/cpuinfo", "model name");
  const size_t colon = cpu.find(':');
  cpu = colon == std::string::npos ? "" : cpu.substr(colon + 2);
  utsname u{};
  uname(&u);
  std::printf("Machine: %ld cores online%s%s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              cpu.empty() ? "" : ", ", cpu.c_str(), u.sysname, u.release);
}

void Usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: accuracy_bench [--program telclock|telclkfd|both] [--runs N] [--load N]\n"
               "                      [--privilege with|without|both]\n"
               "Runs the program N times (default 20), one after the other, against modemsim\n"
               "at 1200 bit/s with a virtual clock set hours or days off, and prints for each\n"
               "run and in summary the error of the clock it set against the simulator's\n"
               "mark and the time from the carriage return after the mark to the clock\n"
               "being set. Each run takes about 10 seconds.\n"
               "  --program both     telclock and telclkfd in turn, N runs each\n"
               "  --load N           N busy loops on the program's processors beside the runs\n"
               "  --privilege        the runs with the benchmark's CAP_SYS_NICE (with), without\n"
               "                     it (without), or in turn (both, N runs each)\n"
               "Where it can (CAP_SYS_NICE, two processors or more), modemsim runs at\n"
               "SCHED_FIFO on a processor of its own, the program and the load kept off it.\n");
}

// One kind of run: a program, with or without CAP_SYS_NICE.
struct Variant {
  Program program;
  bool privileged = true;
  std::string Name() const { return program.name + (privileged ? " with" : " without") + " CAP_SYS_NICE"; }
};

// Whether a child of the benchmark may run at SCHED_FIFO.
bool CanRunFifo() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const sched_param param{kSimulatorFifoPriority};
    _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string OneMinuteLoad() {
  const std::string all = LoadAverage();
  return all.substr(0, all.find(' '));
}

void PrintSummary(const Variant& variant, const std::vector<Result>& done, int failed) {
  std::printf("\n%s: %zu runs measured, %d failed.\n", variant.Name().c_str(), done.size(), failed);
  if (done.empty()) return;
  std::vector<double> error, latency, second_to_cr, hangup;
  for (const Result& r : done) {
    error.push_back(r.ErrorMs());
    latency.push_back(r.LatencyMs());
    second_to_cr.push_back(r.SecondToCrMs());
    hangup.push_back(r.HangupMs());
  }
  static const char* const kRowNames[] = {"median", "mean", "worst"};
  const Summary s[4] = {Summarise(error), Summarise(latency), Summarise(second_to_cr),
                        Summarise(hangup)};
  std::printf("%-42s  %9s  %10s  %13s  %14s\n", "", "error ms", "CR->set ms", "second->CR ms",
              "CR->hang-up ms");
  for (int row = 0; row < 3; ++row) {
    auto pick = [row](const Summary& x) { return row == 0 ? x.median : row == 1 ? x.mean : x.worst; };
    std::printf("%-42s  %9.3f  %10.3f  %13.3f  %14.3f\n", kRowNames[row], pick(s[0]), pick(s[1]),
                pick(s[2]), pick(s[3]));
  }
  // A CR that leaves late is the simulator held up (a busy machine): the
  // error of that run grows by it, the CR->set time does not.
  int late_cr = 0;
  for (double ms : second_to_cr) late_cr += ms > kCharacterMs + kLateCrMs ? 1 : 0;
  if (late_cr > 0) {
    std::printf("%d runs had their CR leave more than %.0f ms after its due instant (second + %.2f ms):\n"
                "modemsim was held up there, and their error holds that delay.\n",
                late_cr, kLateCrMs, kCharacterMs);
  }
  const double median_off = std::fabs(std::fabs(s[0].median) - kCharacterMs);
  const double worst_off = std::fabs(std::fabs(s[0].worst) - kCharacterMs);
  std::printf("Aim, median error within %.0f ms of %.2f ms: %.3f ms, %s.\n", kMedianAimMs,
              kCharacterMs, std::fabs(s[0].median), median_off <= kMedianAimMs ? "met" : "missed");
  std::printf("Aim, worst error within %.0f ms of %.2f ms: %.3f ms, %s.\n", kWorstAimMs, kCharacterMs,
              std::fabs(s[0].worst), worst_off <= kWorstAimMs ? "met" : "missed");
  std::printf("Aim with the privilege, also under load: worst error within %.0f ms of %.2f ms and\n"
              "CR->set under %.1f ms at worst: %.3f ms and %.3f ms, %s.\n",
              kLoadWorstAimMs, kCharacterMs, kLoadLatencyAimMs, std::fabs(s[0].worst), s[1].worst,
              worst_off <= kLoadWorstAimMs && s[1].worst < kLoadLatencyAimMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string program_name = "telclock";
  std::string privilege = "with";
  int runs = 20;
  int load = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    // --name value or --name=value.
    std::optional<std::string_view> given;
    if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      given = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if ((arg == "--program" || arg == "--runs" || arg == "--load" || arg == "--privilege") &&
        (given || i + 1 < argc)) {
      const std::string_view value = given ? *given : std::string_view(argv[++i]);
      if (arg == "--program") {
        program_name = value;
      } else if (arg == "--privilege") {
        privilege = value;
      } else {
        const std::optional<int64_t> n = ParseInteger(value);
        const int64_t least = arg == "--runs" ? 1 : 0;
        if (!n || *n < least || *n > 10000) {
          std::fprintf(stderr, "accuracy_bench: %s needs a count from %lld to 10000\n",
                       std::string(arg).c_str(), static_cast<long long>(least));
          return 2;
        }
        (arg == "--runs" ? runs : load) = static_cast<int>(*n);
      }
      continue;
    }
    Usage(stderr);
    return 2;
  }
  const Program telclock = {"telclock", TELCLOCK_PATH, "TELCLOCK_COM1"};
  const Program telclkfd = {"telclkfd", TELCLKFD_PATH, "TELCLKFD_PORT0"};
  std::vector<Program> programs;
  if (program_name == "telclock" || program_name == "both") programs.push_back(telclock);
  if (program_name == "telclkfd" || program_name == "both") programs.push_back(telclkfd);
  if (programs.empty()) {
    std::fprintf(stderr, "accuracy_bench: --program is telclock, telclkfd or both\n");
    return 2;
  }
  if (privilege != "with" && privilege != "without" && privilege != "both") {
    std::fprintf(stderr, "accuracy_bench: --privilege is with, without or both\n");
    return 2;
  }
  // In turn: each program with and then without the privilege.
  std::vector<Variant> variants;
  for (const Program& p : programs) {
    if (privilege != "without") variants.push_back({p, true});
    if (privilege != "with") variants.push_back({p, false});
  }

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  // The simulator on the last of the benchmark's processors, at SCHED_FIFO,
  // and everything else off it: a late carriage return would count against
  // the program.
  Placements placements;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int simulator_cpu = -1;
  if (CPU_COUNT(&allowed) >= 2 && CanRunFifo()) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) simulator_cpu = cpu;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(simulator_cpu, &own);
    cpu_set_t rest = allowed;
    CPU_CLR(simulator_cpu, &rest);
    placements.simulator.cpus = own;
    placements.simulator.fifo_priority = kSimulatorFifoPriority;
    placements.program.cpus = rest;
  }
  const bool privileged = HoldsCapability(CAP_SYS_NICE);

  const int total = runs * static_cast<int>(variants.size());
  std::printf("Accuracy of %s against modemsim: %d runs one after the other, 1200 bit/s,\n"
              "real UTC clock, TZ=UTC, the virtual clock 1 h to 4 days off.\n",
              program_name == "both" ? "telclock and telclkfd in turn" : program_name.c_str(), total);
  PrintMachine();
  if (simulator_cpu >= 0) {
    std::printf("modemsim: SCHED_FIFO %d on processor %d of its own, the program%s kept off it,\n"
                "so that its carriage return leaves on time (second->CR is the line's own).\n",
                kSimulatorFifoPriority, simulator_cpu, load > 0 ? " and the load" : "");
  } else {
    std::printf("modemsim: ordinary priority, beside the program (%s): when it is held up,\n"
                "its carriage return leaves late and second->CR and the error show it.\n",
                CPU_COUNT(&allowed) < 2 ? "one processor" : "no privilege for SCHED_FIFO");
  }
  std::printf("Load: %d busy loop%s on the program's %d processors beside the runs.\n", load,
              load == 1 ? "" : "s", CPU_COUNT(placements.program.cpus ? &*placements.program.cpus : &allowed));
  if (privilege != "with" || !privileged) {
    std::printf("Privilege: %s.\n",
                !privileged ? "the benchmark has no CAP_SYS_NICE, so no run has it"
                : privilege == "both" ? "runs with and without CAP_SYS_NICE in turn"
                                      : "the runs without CAP_SYS_NICE");
  } else {
    std::printf("Privilege: the runs have the benchmark's CAP_SYS_NICE.\n");
  }
  const std::string load_before = LoadAverage();
  std::printf("Load average before: %s\n", load_before.c_str());
  std::printf("One character at 1200 bit/s: %.2f ms. Negative error: the clock is behind.\n\n",
              kCharacterMs);

  BusyLoops loops;
  // Bounded: a run takes about 10 s; the loops outlive a slow sitting, and
  // end by themselves after it.
  if (!loops.Start(load, placements.program.cpus, int64_t{total} * 30 * kNsPerSecond + 60 * kNsPerSecond)) {
    std::fprintf(stderr, "accuracy_bench: cannot start the busy loops\n");
    return 1;
  }

  std::printf("%4s  %-8s %-9s %-17s %4s %4s %6s  %9s  %10s  %13s  %14s\n", "run", "program", "privilege",
              "clock before", "/D", "nice", "load", "error ms", "CR->set ms", "second->CR ms",
              "CR->hang-up ms");
  std::fflush(stdout);

  std::vector<std::vector<Result>> done(variants.size());
  std::vector<int> failed(variants.size(), 0);
  uint64_t state = 0x7E1C10C4ull;
  for (int i = 0; i < total && g_stop == 0; ++i) {
    const size_t v = static_cast<size_t>(i) % variants.size();
    const Variant& variant = variants[v];
    Plan plan = PlanOf(i, state);
    ClearOfMidnight(plan);
    if (loops.Running() != load) {
      std::printf("Only %d of the %d busy loops are left.\n", loops.Running(), load);
    }
    Placements these = placements;
    these.program.without_sys_nice = !variant.privileged;
    const std::string load_now = OneMinuteLoad();
    Run run;
    const Result r = run.Execute(variant.program, plan, these);
    const std::string nice = r.nice ? std::to_string(*r.nice) : "?";
    std::printf("%4d  %-8s %-9s %-17s %+4d %4s %6s  ", i + 1, variant.program.name.c_str(),
                variant.privileged && privileged ? "with" : "without", OffsetText(r.start_offset_ns).c_str(),
                r.difference_hours, nice.c_str(), load_now.c_str());
    if (!r.ok) {
      ++failed[v];
      std::printf("failed: %s%s%s\n", r.failure.c_str(), run.kept() ? "; its files are in " : "",
                  run.kept() ? run.folder().c_str() : "");
    } else {
      std::printf("%9.3f  %10.3f  %13.3f  %14.3f\n", r.ErrorMs(), r.LatencyMs(), r.SecondToCrMs(),
                  r.HangupMs());
      done[v].push_back(r);
    }
    std::fflush(stdout);
  }
  loops.Stop();
  if (g_stop != 0) std::printf("Stopped.\n");

  int64_t latest_mark_late = 0;
  for (const std::vector<Result>& group : done) {
    for (const Result& r : group) latest_mark_late = std::max(latest_mark_late, r.mark_ns - r.second_ns);
  }
  for (size_t v = 0; v < variants.size(); ++v) PrintSummary(variants[v], done[v], failed[v]);
  std::printf("\nThe latest mark left %.1f us after its second.\n",
              static_cast<double>(latest_mark_late) / 1000.0);
  std::printf("Load average after: %s\n", LoadAverage().c_str());
  if (g_stop != 0) return 130;
  bool all = true;
  for (size_t v = 0; v < variants.size(); ++v) all = all && failed[v] == 0 && !done[v].empty();
  return all ? 0 : 1;
}
