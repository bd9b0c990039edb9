/*
 * Runs modemsim as a child process and observes it from outside: through its log file, its error
 * file and its end of the pseudo-terminal. The constructor starts it and returns once the link
 * exists or the run has failed, so a test checks readiness before it opens the device. Log queries
 * read the file afresh, and a MARK line found there can then be parsed into an instant. The exit
 * status is stored once, and later waits and signals depend on it. A hold on the device must be
 * taken while modemsim still runs.
 */
#include "tests/harness/modemsim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace telclock::e2e {

using namespace detail;

ModemSimRun::ModemSimRun(std::string scenario, std::vector<std::string> extra_args)
    : link_(dir_.File("modem")), log_(dir_.File("modemsim.log")),
      errors_(dir_.File("modemsim.err")) {
  std::vector<std::string> args = {"--link", link_, "--log", log_, "--scenario", scenario};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err_fd = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string error;
  std::string program = ProgramPath("modemsim");
  // Standard output shares the error file, so Errors() returns both streams. The parent's copies
  // are closed next, as the child has its own.
  pid_ = Spawn(program, args, BuildEnvironment({}), null_fd, err_fd, err_fd, -1, &error);
  if (null_fd >= 0) close(null_fd);
  if (err_fd >= 0) close(err_fd);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
    return;
  }
  auto deadline = Clock::now() + Duration(10000);
  struct stat st;
  // lstat looks at the link itself, so its target need not be reachable. The child is checked in
  // each round, so an early exit fails at once and not after the full ten seconds.
  while (!(ready_ = lstat(link_.c_str(), &st) == 0)) {
    if (ReapChild(pid_, status_, nullptr, false)) {
      ADD_FAILURE() << "modemsim --scenario " << scenario << " ended with status " << *status_
                    << " before its link appeared: " << Errors();
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "modemsim's link " << link_ << " did not appear: " << Errors();
      return;
    }
    std::this_thread::sleep_for(Duration(5));
  }
}

ModemSimRun::~ModemSimRun() {
  if (pid_ > 0 && !status_.has_value()) {
    // SIGTERM gives modemsim up to two seconds to end by itself before KillAndReap forces it.
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + Duration(2000);
    while (!ReapChild(pid_, status_, nullptr, false) && Clock::now() < deadline) {
      std::this_thread::sleep_for(Duration(5));
    }
  }
  KillAndReap(pid_, status_);
  if (held_master_ >= 0) close(held_master_);
}

std::vector<ModemSimLogLine> ModemSimRun::Log() const {
  std::vector<ModemSimLogLine> lines;
  std::istringstream in(ReadFile(log_));
  std::string line;
  while (std::getline(in, line)) {
    // "12.5 MARK 12.4 1" gives time 12.5, kind MARK and payload "12.4 1"; a line without a space
    // is skipped.
    ModemSimLogLine entry;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    entry.time = std::strtod(line.substr(0, space).c_str(), nullptr);
    size_t kind_end = line.find(' ', space + 1);
    entry.kind = line.substr(space + 1, kind_end == std::string::npos ? std::string::npos
                                                                       : kind_end - space - 1);
    if (kind_end != std::string::npos) entry.payload = line.substr(kind_end + 1);
    lines.push_back(std::move(entry));
  }
  return lines;
}

bool ModemSimRun::WaitForLog(std::string_view kind, Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The log is searched before the deadline is checked, so even a zero timeout gets one look.
    for (const auto& line : Log()) {
      if (line.kind == kind) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string ModemSimRun::Errors() const { return ReadFile(errors_); }

int ModemSimRun::Wait(Duration timeout) {
  if (!status_.has_value()) {
    WaitChild("modemsim", pid_, status_, nullptr, timed_out_, timeout);
  }
  return timed_out_ ? -1 : *status_;
}

int ModemSimRun::Stop(Duration timeout) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, SIGTERM);
  return Wait(timeout);
}

bool ModemSimRun::HoldDevice() {
  if (held_master_ >= 0) return true;
  if (!ready_ || status_.has_value()) {
    ADD_FAILURE() << "no modemsim to hold the device of";
    return false;
  }
  std::error_code error;
  const std::string device = std::filesystem::read_symlink(link_, error).string();
  const std::string pts = "/dev/pts/";
  if (error || !device.starts_with(pts)) {
    ADD_FAILURE() << "modemsim's link " << link_ << " leads to \"" << device << "\"";
    return false;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open of modemsim: " << strerror(errno);
    return false;
  }
  // The master whose pseudo-terminal is the device the link names.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.ends_with("ptmx")) continue;
    // pidfd_getfd duplicates modemsim's descriptor into this process; both refer to the same open
    // master, which keeps the device alive after modemsim's own copy closes.
    const int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    unsigned number = 0;
    if (fd >= 0 && ioctl(fd, TIOCGPTN, &number) == 0 &&
        pts + std::to_string(number) == device) {
      held_master_ = fd;
      break;
    }
    if (fd >= 0) close(fd);
  }
  close(pidfd);
  if (held_master_ < 0) ADD_FAILURE() << "cannot take a hold of " << device << " from modemsim";
  return held_master_ >= 0;
}

std::optional<termios> ModemSimRun::DeviceSettings() const {
  termios t{};
  // On Linux, asking the master returns the settings that were made on the device side.
  if (held_master_ < 0 || tcgetattr(held_master_, &t) != 0) return std::nullopt;
  return t;
}

std::optional<ModemSimMark> ParseModemSimMark(const ModemSimLogLine& line) {
  std::istringstream in(line.payload);
  ModemSimMark m;
  int mjd = 0;
  std::string day, hms;
  // hms stays text to keep its leading zeros: mjd 1 with 010203 gives 01:02:03 on the day after
  // day 0. The third field must be present but plays no part in utc.
  if (!(in >> m.at >> mjd >> day >> hms) || hms.size() != 6) return std::nullopt;
  m.fields = line.payload.substr(line.payload.find(' ') + 1);
  // MJD 0 is 17 November 1858.
  m.utc = std::chrono::sys_days{std::chrono::year{1858} / 11 / 17} + std::chrono::days{mjd} +
          std::chrono::hours{std::stoi(hms.substr(0, 2))} +
          std::chrono::minutes{std::stoi(hms.substr(2, 2))} +
          std::chrono::seconds{std::stoi(hms.substr(4, 2))};
  return m;
}

}  // namespace telclock::e2e
