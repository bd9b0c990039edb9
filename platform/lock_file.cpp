#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace telclock::platform {

namespace {

// The text of an open lock file, from its start; empty when it cannot be
// read (it then names no process).
std::string ReadLock(int fd) {
  std::string text;
  char buffer[64];
  for (off_t at = 0; text.size() < 256;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// The text of the lock file at `path`; nothing when there is no such file.
std::optional<std::string> ReadLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string();  // there, but unreadable: names no process
  }
  std::string text = ReadLock(fd);
  ::close(fd);
  return text;
}

// The UUCP rule: a process that exists holds its lock, whatever the lock
// file's times say (those follow the wall clock, which this program steps).
// A process id given again to a new process keeps the lock held until that
// one ends, as with every program that keeps the rule.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `path` still names the file open on `fd`.
bool StillNames(const std::string& path, int fd) {
  struct stat named {};
  struct stat open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// An flock on a stale lock file, taken by every taker of ours before it
// removes that file: another taker holds it only for a few system calls.
bool LockStaleFile(int fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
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

bool DeviceLockFile::Holds(pid_t pid) const {
  if (pid == 0) return true;  // names no process: nobody may remove it
  // A lock of our own process id that we do not hold is a leftover of an
  // earlier process that had it.
  if (pid == ::getpid()) return IsHeldHere(path_);
  return Alive(pid);
}

DeviceLockFile::Outcome DeviceLockFile::Acquire(std::string_view device_path) {
  Release();
  holder_ = 0;
  path_ = folder_ + "/" + LockFileName(device_path);
  const std::string temporary = WriteTemporary();
  // A stale lock is taken over under an flock on that very file: its taker
  // reads it again under the flock, checks that the name still leads to it
  // and only then removes it and links its own. Another taker of ours that
  // read the same stale file finds the name leading elsewhere once it has
  // the flock, and looks again. So of all the takers of one stale lock,
  // exactly one removes it. Each round that finds a changed name follows a
  // takeover by another; one that keeps changing is held.
  Outcome outcome = Outcome::kHeld;
  int stale = -1;  // the stale file removed in the round before, still under its flock
  for (int round = 0; round < 8; ++round) {
    if (!temporary.empty()) {
      const bool linked = ::link(temporary.c_str(), path_.c_str()) == 0;
      const int failure = errno;
      if (stale >= 0) ::close(stale);
      stale = -1;
      if (linked) {
        locked_ = true;
        HeldHere().push_back(path_);
        outcome = Outcome::kLocked;
        break;
      }
      if (failure != EEXIST) {
        outcome = Outcome::kUnlocked;  // the folder takes no lock: flock alone
        break;
      }
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) break;  // there, but unreadable: names no process
      if (temporary.empty()) {
        outcome = Outcome::kUnlocked;  // no lock there, and none can be made
        break;
      }
      continue;  // it went away meanwhile
    }
    pid_t pid = LockHolderFromText(ReadLock(fd));
    if (Holds(pid)) {
      ::close(fd);
      holder_ = pid;
      break;
    }
    // A stale lock that this process cannot replace holds nobody out: flock
    // alone.
    if (temporary.empty()) {
      ::close(fd);
      outcome = Outcome::kUnlocked;
      break;
    }
    if (!LockStaleFile(fd)) {
      ::close(fd);  // another taker keeps it beyond reason: held
      holder_ = pid;
      break;
    }
    if (!StillNames(path_, fd)) {
      ::close(fd);
      continue;  // taken over by another meanwhile: look again
    }
    pid = LockHolderFromText(ReadLock(fd));
    if (Holds(pid)) {
      ::close(fd);  // written again in place meanwhile
      holder_ = pid;
      break;
    }
    // One that cannot be removed (another user's, in a sticky folder) holds
    // nobody out either.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      ::close(fd);
      outcome = Outcome::kUnlocked;
      break;
    }
    stale = fd;  // kept under its flock until ours is linked
  }
  if (stale >= 0) ::close(stale);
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
