#include "tests/harness/modemsim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + Duration(2000);
    while (!ReapChild(pid_, status_, nullptr, false) && Clock::now() < deadline) {
      std::this_thread::sleep_for(Duration(5));
    }
  }
  KillAndReap(pid_, status_);
}

std::vector<ModemSimLogLine> ModemSimRun::Log() const {
  std::vector<ModemSimLogLine> lines;
  std::istringstream in(ReadFile(log_));
  std::string line;
  while (std::getline(in, line)) {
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

std::optional<ModemSimMark> ParseModemSimMark(const ModemSimLogLine& line) {
  std::istringstream in(line.payload);
  ModemSimMark m;
  int mjd = 0;
  std::string day, hms;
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
