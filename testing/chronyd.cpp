/*
 * Runs a private chronyd for tests and reads its answers through chronyc. The constructor makes a
 * temporary folder, which holds the configuration, pid file, drift file and log. Start writes the
 * configuration there, launches the daemon and waits until it is reachable, so it has to come
 * before Chronyc and Log. Query needs only the folder, as it runs a separate chronyd that measures
 * one server and exits. The destructor stops the daemon, then deletes the folder.
 */
#include "testing/chronyd.h"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <string_view>
#include <utility>

namespace telclock::testing {

namespace {

using std::chrono::steady_clock;

// The order of the candidates is the preference: the callers name the copy under
// TELCLOCK_CHRONY_DIR before the one in /usr. Empty when none can be executed.
std::string Found(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string ChronydPath() {
  return Found({TELCLOCK_CHRONY_DIR "/usr/sbin/chronyd", "/usr/sbin/chronyd"});
}

std::string ChronycPath() {
  return Found({TELCLOCK_CHRONY_DIR "/usr/bin/chronyc", "/usr/bin/chronyc"});
}

// Runs `argv` with standard output into `output` (when given) and standard
// error into `log` (or /dev/null), waits for it when `wait`; returns its pid
// (no wait) or its exit status (wait), -1 when it could not be run.
int RunProgram(const std::vector<std::string>& argv, std::string* output, const std::string& log,
               bool wait) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    const int err_fd =
        log.empty() ? null_fd : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null_fd, STDIN_FILENO);
    // Without `output`, standard output joins standard error in the log. The copies dup2 makes
    // lack close-on-exec, so they outlive execv while the pipe's own descriptors close.
    dup2(output != nullptr ? pipe_fds[1] : err_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit keeps the child from flushing stdio buffers and running
    // exit handlers copied from the parent.
    _exit(127);
  }
  if (output != nullptr) {
    // While the parent holds the write end, read would never report end of file. The pipe is
    // drained before waitpid because a child blocked on a full pipe would never exit.
    close(pipe_fds[1]);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  if (!wait) return pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string WhyNoChronyd() {
  const std::string chronyd = ChronydPath();
  const std::string chronyc = ChronycPath();
  if (chronyd.empty() || chronyc.empty())
    return "chronyd or chronyc not found in " TELCLOCK_CHRONY_DIR
           " or /usr (scripts/deps.sh's telclock_chrony_deps unpacks them)";
  std::string version;
  // Found checks only the execute permission; a run with -v also shows that the program's
  // libraries load.
  if (RunProgram({chronyd, "-v"}, &version, {}, true) != 0)
    return chronyd + " does not run here (a library missing?)";
  if (RunProgram({chronyc, "-v"}, nullptr, {}, true) != 0)
    return chronyc + " does not run here (a library missing?)";
  return {};
}

Chronyd::Chronyd(std::vector<std::string> directives) : directives_(std::move(directives)) {
  const char* base = getenv("TMPDIR");
  // Short: a socket's path has room for 107 characters.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/chronyd-XXXXXX";
  // mkdtemp fills in the X's in place. On failure `dir_` stays empty, which Start reports and the
  // destructor takes as nothing to delete.
  if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

Chronyd::~Chronyd() {
  Stop();
  if (dir_.empty()) return;
  // FTW_DEPTH visits a folder after its contents, so remove finds it empty; FTW_PHYS keeps the
  // walk from following symbolic links out of the folder. Returning 0 continues after a failed
  // removal.
  nftw(
      dir_.c_str(),
      [](const char* path, const struct stat*, int, FTW*) {
        remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string Chronyd::Start(const std::string& ready_path) {
  if (dir_.empty()) return "no folder for chronyd";
  // mkdir fails on an existing folder, so an object starts only once, even after Stop.
  if (mkdir((dir_ + "/cmd").c_str(), 0700) != 0) return "cannot make the command folder";
  std::ofstream conf(File("chronyd.conf"));
  bool port = false;
  for (std::string line : directives_) {
    for (std::size_t at; (at = line.find("@DIR@")) != std::string::npos;) line.replace(at, 5, dir_);
    // Matches only at the start of the line, so "cmdport 0" does not count. Without a port
    // directive, "port 0" below keeps chronyd from serving NTP.
    if (line.rfind("port ", 0) == 0) port = true;
    conf << line << '\n';
  }
  conf << "bindcmdaddress " << CommandSocket() << '\n'
       << "cmdport 0\n"
       << (port ? "" : "port 0\n")
       << "pidfile " << File("chronyd.pid") << '\n'
       << "driftfile " << File("chronyd.drift") << '\n';
  conf.close();
  // As root chronyd stays root (-u root): it would otherwise drop to its own
  // user, who cannot use the test's folder. Anyone else runs it as
  // themselves (-U).
  std::vector<std::string> argv = {ChronydPath()};
  if (geteuid() == 0) {
    argv.insert(argv.end(), {"-u", "root"});
  } else {
    const passwd* user = getpwuid(geteuid());
    argv.insert(argv.end(), {"-U", "-u", user != nullptr ? user->pw_name : "nobody"});
  }
  // -x leaves the system clock alone. -d keeps chronyd in the foreground, so the pid from fork
  // remains the daemon's, and sends its messages to standard error, hence to the log.
  argv.insert(argv.end(), {"-x", "-d", "-f", File("chronyd.conf")});
  const int pid = RunProgram(argv, nullptr, File("chronyd.log"), false);
  if (pid < 0) return "cannot start chronyd";
  pid_ = pid;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    struct stat st {};
    if (stat(ready_path.c_str(), &st) == 0 && stat(CommandSocket().c_str(), &st) == 0) return {};
    int status = 0;
    // Notices an early exit at once instead of at the deadline. The pid is then reaped, and
    // clearing it keeps Stop from signalling an unrelated process that reuses the number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "chronyd ended at its start: " + Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still running here and `pid_` stays set, so Stop or the destructor ends it.
  return "chronyd made no " + ready_path + " within 10 s: " + Log();
}

void Chronyd::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  // waitpid gives 0 while the daemon runs. After 5 s SIGKILL, which cannot be ignored, makes the
  // blocking wait safe to enter.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string Chronyd::Chronyc(const std::string& command) const {
  std::string output;
  if (RunProgram({ChronycPath(), "-h", CommandSocket(), "-c", "-n", command}, &output, {}, true) != 0)
    return {};
  return output;
}

std::string Chronyd::Log() const { return ReadAll(File("chronyd.log")); }

std::optional<double> Chronyd::Query(const std::string& server, std::string& log) const {
  const std::string folder = File("query");
  mkdir(folder.c_str(), 0700);
  std::vector<std::string> argv = {ChronydPath()};
  if (geteuid() == 0) {
    argv.insert(argv.end(), {"-u", "root"});
  } else {
    argv.push_back("-U");
  }
  // -Q measures without setting the clock, and -t 20 bounds the run to 20 s. Its own pid and drift
  // files and the closed command port keep it apart from a daemon begun by Start.
  argv.insert(argv.end(), {"-Q", "-t", "20", server, "pidfile " + folder + "/chronyd.pid",
                           "cmdport 0", "driftfile " + folder + "/drift"});
  const std::string log_path = folder + "/log";
  RunProgram(argv, nullptr, log_path, true);
  log = ReadAll(log_path);
  // "System clock wrong by -0.432064 seconds (ignored)"
  constexpr std::string_view kWrong = "System clock wrong by ";
  const std::size_t at = log.find(kWrong);
  if (at == std::string::npos) return std::nullopt;
  // strtod stops at the first character outside the number: "-0.432064 seconds (ignored)" gives
  // -0.432064.
  return std::strtod(log.c_str() + at + kWrong.size(), nullptr);
}

// Fields count from 0: in "a,b,c", name "b" with `name_field` 1 finds the row. Shorter rows are
// passed over, the first match wins, and no match gives an empty vector, to be checked before
// indexing.
std::vector<std::string> ChronycRow(const std::string& csv, const std::string& name, int name_field) {
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    if (static_cast<int>(fields.size()) > name_field && fields[name_field] == name) return fields;
  }
  return {};
}

}  // namespace telclock::testing
