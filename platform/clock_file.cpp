#include "platform/clock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/calendar.h"
#include "app/errors.h"
#include "app/report.h"
#include "app/stop.h"
#include "platform/monotonic.h"
#include "platform/time_sources.h"

namespace telclock::platform {

namespace {

// Longer than any line an offset can take; a bigger file is not one.
constexpr std::size_t kMostFileBytes = 4096;
// More links than this on the way to the file is a loop, as the kernel counts.
constexpr int kMostLinks = 40;
constexpr std::string_view kTempPrefix = ".telclock-";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Content { kOffset, kNotOneOffset, kTooLarge };

// The offset a file's content gives: blank is 0, else one signed decimal
// integer with nothing but blanks and line ends around it. An integer too
// large for the offset's 64 bits is one offset still, only too large.
Content ParseOffset(std::string_view text, int64_t& offset) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    offset = 0;
    return Content::kOffset;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return Content::kNotOneOffset;
  }
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, offset);
  if (stop != end) return Content::kNotOneOffset;
  if (ec == std::errc::result_out_of_range) return Content::kTooLarge;
  return ec == std::errc() ? Content::kOffset : Content::kNotOneOffset;
}

bool WithinBound(int64_t offset) {
  return offset >= -kMostClockFileOffsetNs && offset <= kMostClockFileOffsetNs;
}

// Writes all of `data` to the new clock file, through EINTR and short writes.
bool WriteToFile(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Sync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The folder a name is in, and the name within it.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}
std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name that a rewrite replaces: the path with its symbolic links
// followed to the end, to where a dangling one points. False (with errno)
// when a step cannot be looked at or the links do not end.
bool RewrittenName(const std::string& path, std::string& name) {
  name = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) return errno == ENOENT;  // made here
    if (!S_ISLNK(st.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), target, sizeof target);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) >= sizeof target) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string to(target, static_cast<std::size_t>(n));
    name = to.starts_with('/') ? to : FolderOf(name) + "/" + to;
  }
  errno = ELOOP;
  return false;
}

// ".telclock-<tag>-": the start of every new file written for the clock file
// `base`. The tag (FNV-1a of the name, 16 hex digits) keeps the name short
// whatever the clock file's, and tells the new files of two clock files in
// one folder apart.
std::string TempPrefix(const std::string& base) {
  uint64_t hash = 14'695'981'039'346'656'037ull;
  for (const unsigned char c : base) {
    hash ^= c;
    hash *= 1'099'511'628'211ull;
  }
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kTempPrefix) + tag + "-";
}

// A new file of this process for the clock file `name`, made with mkostemp:
// "<folder>/.telclock-<tag>-<pid>.XXXXXX".
std::string TempTemplate(const std::string& name) {
  return FolderOf(name) + "/" + TempPrefix(BaseOf(name)) + std::to_string(getpid()) + ".XXXXXX";
}

// Removes the new files for the clock file `name` that runs which have gone
// left behind: a regular file of the form that TempTemplate makes, whose
// process no longer exists. Those of a run still going are left alone.
void RemoveLeftovers(const std::string& name) {
  const std::string folder = FolderOf(name);
  const std::string prefix = TempPrefix(BaseOf(name));
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(prefix)) continue;
    const std::string_view rest = file.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || rest.size() - dot - 1 != 6) continue;
    long pid = 0;
    const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
    if (ec != std::errc() || stop != rest.data() + dot || pid <= 0) continue;
    if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// The permissions a new file gets here: those of the file it replaces, or
// what the umask leaves of 0666.
mode_t NewFileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string NotARegularFile(const std::string& path) { return path + ": not a regular file"; }
std::string CannotBeRewritten(const std::string& path, int error) {
  return DeviceReason(path + ": cannot be rewritten", error);
}

// Whether the rename may put a new file over `name` as far as a sticky
// folder goes (/tmp): an entry there is replaced only by its owner, the
// folder's owner or a process with CAP_FOWNER. A name with nothing at it yet
// may always be taken.
bool StickyFolderLetsReplace(const std::string& folder, const std::string& name) {
  struct stat dir {};
  struct stat file {};
  if (stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return true;
  if (lstat(name.c_str(), &file) != 0) return true;
  const uid_t me = geteuid();
  return me == file.st_uid || me == dir.st_uid || HasCapability(CAP_FOWNER);
}

// The longest line a clock file's offset takes: sign, 19 digits, line end.
constexpr std::size_t kLongestLine = 21;

// Makes the new file that a rewrite of `name` makes, writes a line as long
// as any offset's and syncs it, then removes it again: the folder has room
// for the rewrite now (a full file system refuses the write or the sync).
// The folder is opened beside it, as the rewrite opens it for its sync,
// which stands for the descriptor the link holds during the rewrite. 0, or
// the errno of the refusal.
int TryNewFile(const std::string& name) {
  std::string temp = TempTemplate(name);
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (!WriteToFile(fd, std::string(kLongestLine - 1, '0') + "\n") || !Sync(fd)) error = errno;
  const int folder = open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 && error == 0) error = errno;
  if (folder >= 0) close(folder);
  close(fd);
  unlink(temp.c_str());
  return error;
}

}  // namespace

FileTimeSource::FileTimeSource(std::string path) : path_(std::move(path)) {}

int FileTimeSource::Refuse(const std::string& cause) {
  ReportCause(cause);
  return err::kPathFileAccess;
}

int64_t FileTimeSource::NowNs() {
  if (state_ == State::kUnread) {
    Load();
    if (state_ == State::kBad) {
      // A read cut short by a stop request ends the run for it, not as
      // error 75.
      HonourStopRequest();
      ReportCause(cause_);
      RaiseError(err::kPathFileAccess);
    }
  }
  return SaturatedSum(SystemNowNs(), offset_ns_);
}

int64_t FileTimeSource::MonotonicNs() { return platform::MonotonicNs(); }

ClockReading FileTimeSource::ReadWithMonotonic() {
  const int64_t now = NowNs();
  return {now, platform::MonotonicNs()};
}

int FileTimeSource::Set(int64_t ns) {
  if (state_ == State::kUnread) Load();
  if (state_ == State::kBad) return Refuse(cause_);
  int64_t offset = 0;
  if (__builtin_sub_overflow(ns, SystemNowNs(), &offset)) return UseOffset(INT64_MAX);
  return UseOffset(offset);
}

int FileTimeSource::Step(int64_t offset_ns) {
  if (state_ == State::kUnread) Load();
  if (state_ == State::kBad) return Refuse(cause_);
  int64_t offset = 0;
  if (__builtin_add_overflow(offset_ns_, offset_ns, &offset)) return UseOffset(INT64_MAX);
  return UseOffset(offset);
}

int FileTimeSource::UseOffset(int64_t offset_ns) {
  if (!WithinBound(offset_ns)) return Refuse(path_ + ": the offset would lie beyond 200 years");
  const int refused = Write(offset_ns);
  if (refused != 0) return refused;
  offset_ns_ = offset_ns;
  return 0;
}

int FileTimeSource::CheckSettable() {
  if (state_ == State::kUnread) Load();
  if (state_ == State::kBad) {
    HonourStopRequest();  // a read cut short by a stop is the stop's end
    return Refuse(cause_);
  }
  std::string name;
  if (!RewrittenName(path_, name)) return Refuse(DeviceReason(path_, errno));
  // The folder must take the new file that the rewrite makes, for this
  // process's effective ids: its permissions, a read-only or immutable
  // folder, and in a sticky folder the right to replace the file there;
  // then the room and the descriptors for it, with a new file that goes
  // again at once. The refusals are those the rewrite would meet.
  const std::string folder = FolderOf(name);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Refuse(CannotBeRewritten(path_, errno));
  }
  if (!StickyFolderLetsReplace(folder, name)) return Refuse(CannotBeRewritten(path_, EPERM));
  const int refused = TryNewFile(name);
  return refused == 0 ? 0 : Refuse(CannotBeRewritten(path_, refused));
}

// Looks before it opens, so that nothing but a regular file is ever opened
// (opening a serial device's node raises its modem lines); opens without
// waiting, so that a FIFO put there meanwhile cannot hold the open; and
// checks again what it opened.
void FileTimeSource::Load() {
  state_ = State::kBad;
  offset_ns_ = 0;
  read_ = {};
  struct stat before {};
  if (stat(path_.c_str(), &before) != 0) {
    if (errno == ENOENT) {
      state_ = State::kGood;  // no file yet (or a link to none): offset 0
    } else {
      cause_ = DeviceReason(path_, errno);
    }
    return;
  }
  if (!S_ISREG(before.st_mode)) {
    cause_ = NotARegularFile(path_);
    return;
  }
  int fd = -1;
  do {
    fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !StopRequested());
  if (fd < 0) {
    cause_ = DeviceReason(path_, errno);
    return;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    close(fd);
    cause_ = NotARegularFile(path_);
    return;
  }
  std::string content;
  char buffer[512];
  bool good = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !StopRequested()) continue;
    if (n < 0) {
      cause_ = DeviceReason(path_, errno);
      good = false;
    }
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMostFileBytes) {
      good = false;
      break;
    }
  }
  close(fd);
  int64_t offset = 0;
  const Content parsed = good ? ParseOffset(content, offset) : Content::kNotOneOffset;
  if (parsed == Content::kNotOneOffset) {
    if (cause_.empty()) cause_ = path_ + ": holds something other than one offset in nanoseconds";
    return;
  }
  if (parsed == Content::kTooLarge || !WithinBound(offset)) {
    cause_ = path_ + ": the offset lies beyond 200 years";
    return;
  }
  offset_ns_ = offset;
  read_ = {true, opened.st_dev, opened.st_ino};
  state_ = State::kGood;
}

int FileTimeSource::Write(int64_t offset_ns) {
  std::string name;
  if (!RewrittenName(path_, name)) return Refuse(DeviceReason(path_, errno));
  // What is there now must still be a regular file: nothing else is replaced.
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Refuse(NotARegularFile(path_));
  RemoveLeftovers(name);
  std::string temp = TempTemplate(name);
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Refuse(CannotBeRewritten(path_, errno));
  const std::string line = std::to_string(offset_ns) + "\n";
  struct stat written {};
  bool good = fchmod(fd, NewFileMode(name)) == 0 && WriteToFile(fd, line) && Sync(fd) &&
              fstat(fd, &written) == 0;
  good = close(fd) == 0 && good;
  if (!good) {
    const int error = errno;
    unlink(temp.c_str());
    return Refuse(CannotBeRewritten(path_, error));
  }
  // The last look, just before the rename: the name must still hold the
  // file that was read (or nothing, as when it was read), so that what was
  // put there meanwhile (a FIFO, another file) is not replaced. What is put
  // there between this look and the rename is still replaced; a name that
  // was empty is taken only while it still is (RENAME_NOREPLACE).
  const std::string changed = NameChanged(name);
  if (!changed.empty()) {
    unlink(temp.c_str());
    return Refuse(changed);
  }
  int renamed = read_.exists ? rename(temp.c_str(), name.c_str())
                             : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(),
                                         RENAME_NOREPLACE);
  if (renamed != 0 && !read_.exists && errno == EINVAL) {
    renamed = rename(temp.c_str(), name.c_str());  // a file system without the flag
  }
  if (renamed != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return Refuse(error == EEXIST ? path_ + ": made by another since it was read"
                                  : CannotBeRewritten(path_, error));
  }
  read_ = {true, written.st_dev, written.st_ino};
  // Make the rename itself durable; the new offset is in place either way.
  const int dir = open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    Sync(dir);
    close(dir);
  }
  return 0;
}

std::string FileTimeSource::NameChanged(const std::string& name) const {
  struct stat now {};
  if (lstat(name.c_str(), &now) != 0) {
    if (errno != ENOENT) return CannotBeRewritten(path_, errno);
    return read_.exists ? path_ + ": removed since it was read" : std::string();
  }
  if (!S_ISREG(now.st_mode)) return NotARegularFile(path_);
  if (!read_.exists) return path_ + ": made by another since it was read";
  if (now.st_dev != read_.dev || now.st_ino != read_.ino) {
    return path_ + ": replaced by another file since it was read";
  }
  return {};
}

}  // namespace telclock::platform
