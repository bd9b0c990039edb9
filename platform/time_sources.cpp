#include "platform/time_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include "app/errors.h"
#include "app/report.h"
#include "app/stop.h"

namespace telclock::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Longer than any line an offset can take; a bigger file is not one.
constexpr std::size_t kMostFileBytes = 4096;

int64_t SystemNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// The sum, held at the ends of the range instead of overflowing.
int64_t SaturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset a file's content gives: blank is 0, else one signed decimal
// integer with nothing but blanks and line ends around it.
bool ParseOffset(std::string_view text, int64_t& offset) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    offset = 0;
    return true;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, offset);
  return ec == std::errc() && stop == end;
}

bool WriteAll(int fd, std::string_view data) {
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

// The permissions a new file gets here: those of the file it replaces, or
// what the umask leaves of 0666.
mode_t NewFileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int64_t SystemTimeSource::NowNs() { return SystemNowNs(); }

int SystemTimeSource::Set(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kNsPerSecond;
    --ts.tv_sec;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) == 0) return 0;
  ReportCause(DeviceReason("the system clock", errno));
  return errno == EPERM || errno == EACCES ? err::kPermissionDenied : err::kIllegalFunctionCall;
}

FileTimeSource::FileTimeSource(std::string path) : path_(std::move(path)) {}

int64_t FileTimeSource::NowNs() {
  if (state_ == State::kUnread) {
    Load();
    // A read cut short by a stop request ends the run for it, not as error 75.
    if (state_ == State::kBad) HonourStopRequest();
    if (state_ == State::kBad) RaiseError(err::kPathFileAccess);
  }
  return SaturatedSum(SystemNowNs(), offset_ns_);
}

int FileTimeSource::Set(int64_t ns) {
  if (state_ == State::kUnread) Load();
  if (state_ == State::kBad) return err::kPathFileAccess;
  int64_t offset = 0;
  if (__builtin_sub_overflow(ns, SystemNowNs(), &offset)) return err::kIllegalFunctionCall;
  const int refused = Write(offset);
  if (refused != 0) return refused;
  offset_ns_ = offset;
  return 0;
}

void FileTimeSource::Load() {
  state_ = State::kBad;
  offset_ns_ = 0;
  int fd = -1;
  do {
    fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !StopRequested());
  if (fd < 0) {
    if (errno == ENOENT) {
      state_ = State::kGood;  // no file yet: offset 0
    } else {
      ReportCause(DeviceReason(path_, errno));
    }
    return;
  }
  std::string content;
  char buffer[512];
  bool good = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !StopRequested()) continue;
    if (n < 0) {
      ReportCause(DeviceReason(path_, errno));
      good = false;
    }
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMostFileBytes) {
      ReportCause(path_ + ": holds something other than one offset in nanoseconds");
      good = false;
      break;
    }
  }
  close(fd);
  int64_t offset = 0;
  if (good && ParseOffset(content, offset)) {
    offset_ns_ = offset;
    state_ = State::kGood;
  } else if (good) {
    ReportCause(path_ + ": holds something other than one offset in nanoseconds");
  }
}

int FileTimeSource::Write(int64_t offset_ns) {
  // A symbolic link is followed, so the file it names is rewritten and the
  // link stays; a file that does not exist yet is made at the path itself.
  std::string target = path_;
  if (char* real = realpath(path_.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string temp = target + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    ReportCause(DeviceReason(path_ + ": cannot be rewritten", errno));
    return err::kPathFileAccess;
  }
  const std::string line = std::to_string(offset_ns) + "\n";
  bool good = fchmod(fd, NewFileMode(target)) == 0 && WriteAll(fd, line) && Sync(fd);
  good = close(fd) == 0 && good;
  if (good) good = rename(temp.c_str(), target.c_str()) == 0;
  if (!good) {
    ReportCause(DeviceReason(path_ + ": cannot be rewritten", errno));
    unlink(temp.c_str());
    return err::kPathFileAccess;
  }
  // Make the rename itself durable; the new offset is in place either way.
  const std::size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    Sync(dir);
    close(dir);
  }
  return 0;
}

std::unique_ptr<TimeSource> TimeSourceFromEnvironment() {
  const char* path = std::getenv("TELCLOCK_CLOCK_FILE");
  if (path != nullptr && *path != '\0') return std::make_unique<FileTimeSource>(path);
  return std::make_unique<SystemTimeSource>();
}

}  // namespace telclock::platform
