/*
 * Starts the programs under test with a controlled environment, session and set of descriptors,
 * and collects how they end. Spawn forks and returns only after the child has executed the program
 * or reported why it could not. ReapChild turns a raw wait status into a number; WaitChild and
 * KillAndReap build on it, the one polling until a deadline, the other killing first. The caller's
 * optional status is the shared record: once it has a value, the pid is not waited for again.
 */
#include "tests/harness/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace telclock::e2e {

std::string ProgramPath(std::string_view name) {
  if (name == "telclock") return TELCLOCK_E2E_TELCLOCK;
  if (name == "telclkfd") return TELCLOCK_E2E_TELCLKFD;
  if (name == "modemsim") return TELCLOCK_E2E_MODEMSIM;
  ADD_FAILURE() << "no program called " << name << " in this build";
  return std::string(name);
}

Environment PortsTo(const std::string& device) {
  Environment env = {{"TELCLOCK_COM1", device}, {"TELCLOCK_COM2", device}};
  for (int n = 0; n < 8; ++n) env.emplace_back("TELCLKFD_PORT" + std::to_string(n), device);
  return env;
}

namespace detail {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A full descriptor is polled for up to 100 ms at a time, then written again. There is no
        // overall limit, so something must read the other end.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string> BuildEnvironment(const Environment& extra) {
  Environment all;
  all.emplace_back("TERM", "xterm-256color");
  // The glyphs follow the locale's character set: UTF-8 unless a test says.
  all.emplace_back("LC_ALL", "C.UTF-8");
  const char* path = getenv("PATH");
  all.emplace_back("PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  // The sanitizers' settings belong to the test run, not to the programs.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) all.emplace_back(name, value);
  }
  for (const auto& [name, value] : extra) {
    // The test's value replaces the earlier one: two entries of the same name would leave the
    // choice to the program.
    std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
    all.emplace_back(name, value);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : all) env.push_back(name + "=" + value);
  return env;
}

namespace {

// Takes CAP_SYS_NICE from the calling process and from what it executes (a
// root's too: out of the bounding set). System calls only, for between fork
// and exec; without the capability there is nothing to take.
void DropSysNice() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  // Capabilities are kept in 32-bit words: CAP_SYS_NICE, number 23, is bit 23 of word 0.
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  syscall(SYS_capset, &header, data);
}

}  // namespace

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int in, int out, int err, int ctty,
            std::string* error, bool raised_priority) {
  // Everything the child uses is made before fork: between fork and exec it
  // may only make async-signal-safe calls (other threads of the test run).
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child sends its errno through this pipe. Close-on-exec shuts it when execve succeeds, so
  // the parent reads 0 bytes for success and a whole int for failure.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    int failure = 0;
    // The new session makes the child leader of its own process group, which kill(-pid) relies on.
    // It must also come before TIOCSCTTY, which only a session leader may use.
    setsid();
    if (ctty >= 0 && ioctl(ctty, TIOCSCTTY, 0) != 0) failure = errno;
    // Move the sources out of the way of 0-2 first, in case one of them is
    // itself 0, 1 or 2.
    int high[3] = {fcntl(in, F_DUPFD, 10), fcntl(out, F_DUPFD, 10), fcntl(err, F_DUPFD, 10)};
    for (int i = 0; i < 3 && failure == 0; ++i) {
      if (high[i] < 0 || dup2(high[i], i) < 0) failure = errno;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across execve, and a blocked one stays blocked, so both are
    // reset here.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // With the report pipe at 7 this closes 3 to 6, and the next call 8 and up. The high copies
    // made above go too, so the program starts with just 0 to 2.
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (!raised_priority) DropSysNice();
    if (failure == 0) {
      execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  // Without this the read below would not see end of file, as the parent itself would hold a write
  // end.
  close(report[1]);
  int failure = 0;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    *error = "cannot run " + program + ": " + strerror(failure);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

bool ReapChild(pid_t pid, std::optional<int>& status, int* term_signal, bool block) {
  if (status.has_value()) return true;
  if (pid <= 0) {
    // No child was started: -1 is stored so that waiting loops end at once.
    status = -1;
    return true;
  }
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child still runs.
  if (got != pid) return false;
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // As a shell reports it: SIGKILL, 9, gives 137.
    status = 128 + WTERMSIG(raw);
    if (term_signal != nullptr) *term_signal = WTERMSIG(raw);
  } else {
    status = -1;
  }
  return true;
}

int WaitChild(const std::string& name, pid_t pid, std::optional<int>& status, int* term_signal,
              bool& timed_out, Duration timeout,
              const std::function<std::string()>& context) {
  auto deadline = Clock::now() + timeout;
  while (!ReapChild(pid, status, term_signal, false)) {
    if (Clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also fills in the status and leaves
      // no zombie.
      ReapChild(pid, status, term_signal, true);
      timed_out = true;
      // The context on a line of its own, streamed: g++ 12 at -O2 warns
      // falsely (-Wrestrict) about "\n" + std::string.
      ADD_FAILURE() << name << " did not end within " << timeout.count() << " ms; killed"
                    << (context ? "\n" : "") << (context ? context() : std::string());
      break;
    }
    std::this_thread::sleep_for(Duration(5));
  }
  return timed_out ? -1 : *status;
}

void KillAndReap(pid_t pid, std::optional<int>& status) {
  if (pid <= 0 || status.has_value()) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  ReapChild(pid, status, nullptr, true);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace detail
}  // namespace telclock::e2e
