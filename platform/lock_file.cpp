#include "platform/lock_file.h"

#include <dirent.h>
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string();  // there, but unreadable: names no process
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();  // not a file: names no process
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

// An flock on the lock folder, taken by every taker of ours before it
// removes a stale lock there: another taker holds it only for a few system
// calls. -1 when it cannot be had.
int LockFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
  return -1;
}

// A lock that names no process is left to its maker for this long after its
// last change (a program between creating its lock and writing its process
// id into it); after that, and long before it in the file's times (the wall
// clock was stepped back), it holds nobody.
constexpr time_t kNamelessGraceSeconds = 5;

bool Recent(const struct stat& st) {
  const time_t now = ::time(nullptr);
  return st.st_mtime <= now + kNamelessGraceSeconds && now - st.st_mtime <= kNamelessGraceSeconds;
}

// What is at a lock's name.
struct Found {
  enum class Kind {
    kNothing,    // nothing, or it changed while it was looked at: look again
    kProcess,    // a lock file naming process `pid`
    kNoProcess,  // a lock file naming none, or a folder or a symbolic link there
    kNotAFile,   // a FIFO, a socket or a device node: never opened, never removed
  };
  Kind kind = Kind::kNothing;
  pid_t pid = 0;
  struct stat st {};   // as lstat saw it
  const char* what = "";  // for kNoProcess and kNotAFile, in words
};

// Looks at the name without following a link, and opens only a regular file
// there, without waiting (a FIFO's open would wait for a writer).
Found Look(const std::string& path) {
  Found found;
  if (::lstat(path.c_str(), &found.st) != 0) {
    if (errno == ENOENT) return found;
    found.kind = Found::Kind::kNotAFile;
    found.what = "beyond reach";
    return found;
  }
  const mode_t mode = found.st.st_mode;
  found.kind = Found::Kind::kNoProcess;
  if (S_ISDIR(mode)) {
    found.what = "a folder";
    return found;
  }
  if (S_ISLNK(mode)) {
    found.what = "a symbolic link";
    return found;
  }
  if (!S_ISREG(mode)) {
    found.kind = Found::Kind::kNotAFile;
    found.what = S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" : "a device node";
    return found;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) found.kind = Found::Kind::kNothing;
    found.what = "unreadable";
    return found;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != found.st.st_dev ||
      opened.st_ino != found.st.st_ino) {
    ::close(fd);
    found.kind = Found::Kind::kNothing;  // replaced meanwhile
    return found;
  }
  const std::string text = ReadLock(fd);
  ::close(fd);
  found.pid = LockHolderFromText(text);
  if (found.pid > 0) {
    found.kind = Found::Kind::kProcess;
  } else {
    found.what = text.empty() ? "empty" : "no process id";
  }
  return found;
}

// Removes the temporary files of the link step (LTMP.*) that a process which
// has gone left in the folder (killed between making one and removing it):
// regular files that name a process no longer there. Others' that cannot be
// removed (a sticky folder) stay.
void RemoveLeftoverTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "LTMP.", 5) != 0) continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name,
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const pid_t pid = regular ? LockHolderFromText(ReadLock(fd)) : 0;
    ::close(fd);
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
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
  // A lock of our own process id that we do not hold is a leftover of an
  // earlier process that had it.
  if (pid == ::getpid()) return IsHeldHere(path_);
  return Alive(pid);
}

DeviceLockFile::Outcome DeviceLockFile::Acquire(std::string_view device_path) {
  Release();
  holder_ = 0;
  held_by_.clear();
  taken_over_.clear();
  path_ = folder_ + "/" + LockFileName(device_path);
  RemoveLeftoverTemporaries(folder_);
  const std::string temporary = WriteTemporary();
  // Whether what was found holds the device: a live process's lock, one that
  // names no process and was changed just now, and anything that is not a
  // lock file at all. A lock of a process that has gone is stale, and so is
  // one naming no process that has stayed so (empty, unreadable, a folder, a
  // link), which any user could leave in the open folder.
  auto holds = [&](const Found& found) {
    switch (found.kind) {
      case Found::Kind::kProcess:
        return Holds(found.pid);
      case Found::Kind::kNoProcess:
        return Recent(found.st);
      case Found::Kind::kNotAFile:
        return true;
      case Found::Kind::kNothing:
        return false;
    }
    return true;
  };
  auto held = [&](const Found& found) {
    holder_ = found.kind == Found::Kind::kProcess ? found.pid : 0;
    if (found.kind == Found::Kind::kProcess) {
      held_by_ = "process " + std::to_string(found.pid);
    } else if (found.kind == Found::Kind::kNotAFile) {
      held_by_ = path_ + ": " + found.what + ", not a lock file";
    } else {
      held_by_ = path_ + ": " + found.what + ", naming no process, changed within " +
                 std::to_string(kNamelessGraceSeconds) + " s";
    }
  };
  // A stale lock is taken over under an flock on the folder: its taker looks
  // at the name again under the flock, and only then removes what is there
  // and links its own, keeping the flock until its own is linked. Another
  // taker of ours that found the same stale lock looks again once it has the
  // flock and finds the new holder's. So of all the takers of one stale lock,
  // exactly one removes it. Each round that finds a changed name follows a
  // takeover by another; one that keeps changing is held.
  Outcome outcome = Outcome::kHeld;
  int guard = -1;  // the folder's flock, from a stale lock's removal until ours is linked
  for (int round = 0; round < 8; ++round) {
    if (!temporary.empty()) {
      const bool linked = ::link(temporary.c_str(), path_.c_str()) == 0;
      const int failure = errno;
      if (guard >= 0) ::close(guard);
      guard = -1;
      if (linked) {
        locked_ = true;
        HeldHere().push_back(path_);
        outcome = Outcome::kLocked;
        break;
      }
      taken_over_.clear();  // another was quicker
      if (failure != EEXIST) {
        outcome = Outcome::kUnlocked;  // the folder takes no lock: flock alone
        break;
      }
    }
    Found found = Look(path_);
    if (found.kind == Found::Kind::kNothing) {
      if (temporary.empty()) {
        outcome = Outcome::kUnlocked;  // no lock there, and none can be made
        break;
      }
      continue;  // it went away meanwhile
    }
    if (holds(found)) {
      held(found);
      break;
    }
    // A stale lock that this process cannot replace holds nobody out: flock
    // alone.
    if (temporary.empty()) {
      outcome = Outcome::kUnlocked;
      break;
    }
    guard = LockFolder(folder_);
    if (guard < 0) {
      held(found);  // another taker keeps it beyond reason
      break;
    }
    found = Look(path_);
    if (found.kind == Found::Kind::kNothing) continue;  // taken over and gone again
    if (holds(found)) {
      held(found);  // taken over by another meanwhile, or written again in place
      break;
    }
    // One that cannot be removed (another user's, in a sticky folder; a
    // folder that holds something) holds nobody out either.
    const int removed = S_ISDIR(found.st.st_mode) ? ::rmdir(path_.c_str()) : ::unlink(path_.c_str());
    if (removed != 0 && errno != ENOENT) {
      outcome = Outcome::kUnlocked;
      break;
    }
    if (found.kind == Found::Kind::kNoProcess) taken_over_ = found.what;
  }
  if (guard >= 0) ::close(guard);
  if (!temporary.empty()) ::unlink(temporary.c_str());
  if (outcome != Outcome::kLocked) taken_over_.clear();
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
