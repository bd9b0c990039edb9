#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace telclock::platform {

namespace {

// The text of the lock file at `path`; nothing when there is no such file.
std::optional<std::string> ReadLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string();  // there, but unreadable: names no process
  }
  std::string text;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0 && text.size() < 256) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return text;
}

// The start of a process in seconds since the epoch, from /proc; nothing
// when it cannot be read.
std::optional<std::string> ReadProc(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (size_t n; text.size() < (1 << 20) && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

std::optional<double> ProcessStart(pid_t pid) {
  const std::optional<std::string> stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  const std::optional<std::string> system = ReadProc("/proc/stat");
  if (!stat || !system) return std::nullopt;
  // The 22nd field, counted after the name's closing parenthesis.
  size_t at = stat->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  for (int field = 3; field <= 22 && at != std::string::npos; ++field) {
    at = stat->find(' ', at + 1);
  }
  const size_t boot = system->find("\nbtime ");
  if (at == std::string::npos || boot == std::string::npos) return std::nullopt;
  const double ticks = std::strtod(stat->c_str() + at + 1, nullptr);
  const double boot_time = std::strtod(system->c_str() + boot + 7, nullptr);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || boot_time <= 0) return std::nullopt;
  return boot_time + ticks / static_cast<double>(per_second);
}

// Alive, and not a newer process that was given the id of the lock's
// process after that one had gone: a lock cannot be older than its maker.
bool Alive(pid_t pid, const std::string& lock_path) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  struct stat lock {};
  const std::optional<double> start = ProcessStart(pid);
  if (!start || ::stat(lock_path.c_str(), &lock) != 0) return true;
  // Two seconds of margin for the boot time's whole seconds.
  return *start <= static_cast<double>(lock.st_mtime) + 2.0;
}

// The lock files this process holds: a lock of our own process id is ours
// only when it is one of them.
std::vector<std::string>& HeldHere() {
  static std::vector<std::string> paths;
  return paths;
}

bool IsHeldHere(const std::string& path) {
  const std::vector<std::string>& held = HeldHere();
  return std::find(held.begin(), held.end(), path) != held.end();
}

}  // namespace

std::string LockFileName(std::string_view device_path) {
  std::string name = "LCK..";
  constexpr std::string_view kDev = "/dev/";
  if (device_path.substr(0, kDev.size()) == kDev) {
    for (char c : device_path.substr(kDev.size())) name += c == '/' ? '_' : c;
  } else {
    const size_t slash = device_path.rfind('/');
    name += slash == std::string_view::npos ? device_path : device_path.substr(slash + 1);
  }
  return name;
}

pid_t LockHolderFromText(std::string_view text) {
  const bool all_text = text.find_first_not_of(" \t\n0123456789") == std::string_view::npos;
  if (text.size() == 4 && !all_text) {
    // The old binary form: the process id as it lies in memory.
    int32_t binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    return binary > 0 ? static_cast<pid_t>(binary) : 0;
  }
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int64_t pid = 0;
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x7FFFFFFF) return 0;
    ++i;
  }
  if (i == first) return 0;
  // Serial programs put their own words after the number ("  1234 minicom root").
  if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') return 0;
  return static_cast<pid_t>(pid);
}

std::string DeviceLockFile::WriteTemporary() const {
  std::string name = folder_ + "/LTMP.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
  // Others read it to see whether we are alive.
  bool written = ::fchmod(fd, 0644) == 0;
  for (int done = 0; written && done < length;) {
    const ssize_t n = ::write(fd, text + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      written = false;
    }
  }
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(name.c_str());
    return {};
  }
  return name;
}

DeviceLockFile::Outcome DeviceLockFile::Acquire(std::string_view device_path) {
  Release();
  holder_ = 0;
  path_ = folder_ + "/" + LockFileName(device_path);
  const std::string temporary = WriteTemporary();
  // Three rounds at most: a stale lock removed here may be taken by another
  // program before ours is linked; one that keeps coming back is held.
  Outcome outcome = Outcome::kHeld;
  for (int round = 0; round < 3; ++round) {
    if (!temporary.empty()) {
      if (::link(temporary.c_str(), path_.c_str()) == 0) {
        locked_ = true;
        HeldHere().push_back(path_);
        outcome = Outcome::kLocked;
        break;
      }
      if (errno != EEXIST) {
        outcome = Outcome::kUnlocked;  // the folder takes no lock: flock alone
        break;
      }
    }
    const std::optional<std::string> text = ReadLock(path_);
    if (!text) {
      if (temporary.empty()) {
        outcome = Outcome::kUnlocked;  // no lock there, and none can be made
        break;
      }
      continue;  // it went away meanwhile
    }
    const pid_t pid = LockHolderFromText(*text);
    const bool ours = pid == ::getpid();
    if (pid == 0 || (ours && IsHeldHere(path_)) || (!ours && Alive(pid, path_))) {
      holder_ = pid;
      break;
    }
    // Its process is gone (a lock of our own process id that we do not hold
    // is a leftover of an earlier process that had it): stale.
    // One that cannot be removed (another user's, in a sticky folder) holds
    // nobody out either: flock alone.
    if (temporary.empty() || (::unlink(path_.c_str()) != 0 && errno != ENOENT)) {
      outcome = Outcome::kUnlocked;
      break;
    }
  }
  if (!temporary.empty()) ::unlink(temporary.c_str());
  return outcome;
}

void DeviceLockFile::Release() {
  if (!locked_) return;
  locked_ = false;
  std::vector<std::string>& held = HeldHere();
  if (auto it = std::find(held.begin(), held.end(), path_); it != held.end()) held.erase(it);
  const std::optional<std::string> text = ReadLock(path_);
  if (text && LockHolderFromText(*text) == ::getpid()) ::unlink(path_.c_str());
}

}  // namespace telclock::platform
