#include "platform/link_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/errors.h"
#include "app/report.h"
#include "platform/monotonic.h"

namespace telclock::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Why `path`, in a sticky folder, is another user's: a name there that
// belongs neither to this process's user nor to the folder's owner (the
// rule of the kernel's protected_symlinks and protected_regular); empty
// when it is not, or when the folder is not sticky.
std::string PlantedInStickyFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  struct stat name {};
  if (stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return {};
  if (lstat(path.c_str(), &name) != 0) return {};
  const uid_t me = geteuid();
  if (name.st_uid == me || name.st_uid == dir.st_uid) return {};
  return S_ISLNK(name.st_mode) ? "a link of another user's in a sticky folder"
                               : "a file of another user's in a sticky folder";
}

int64_t RealNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void AppendEscaped(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (byte >= 0x20 && byte < 0x7F) {
    out += c;
    return;
  }
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

std::string SecondsText(float seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(seconds));
  return text;
}

}  // namespace

std::string TraceByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  std::string text{kHex[byte >> 4], kHex[byte & 15], ' '};
  AppendEscaped(text, c);
  return text;
}

TracingTransport::TracingTransport(Transport& link, std::string path, std::string_view program,
                                   std::string_view version)
    : link_(link), path_(std::move(path)) {
  start_ = program;
  start_ += ' ';
  start_ += version;
  g_trace_notes = this;
}

TracingTransport::~TracingTransport() {
  if (g_trace_notes == this) g_trace_notes = nullptr;
  if (fd_ >= 0) close(fd_);
}

bool TracingTransport::OpenFile() {
  const auto refuse = [this](std::string_view reason) {
    ReportCause("the trace file " + PlainText(path_) + ": " + std::string(reason));
    RaiseError(err::kPathFileAccess);
    return false;
  };
  // Anything but a regular file (a device, a FIFO, a folder) is never opened.
  struct stat status {};
  if (stat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return refuse("not a regular file");
  }
  // In a folder that others may write to as well (/tmp), a name that another
  // user made (a file, or a link to somewhere else) is never written
  // through: it would let that user aim the trace, written with this run's
  // rights, at a file of this user's own.
  const std::string planted = PlantedInStickyFolder(path_);
  if (!planted.empty()) return refuse(planted);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return refuse(std::strerror(errno));
  // What was put there since the look above is checked on the open file.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return refuse("not a regular file");
  }
  // And again once it is open, before anything is written: a name planted
  // between the look and the open is refused with the file as it was.
  if (const std::string late = PlantedInStickyFolder(path_); !late.empty()) {
    close(fd);
    return refuse(late);
  }
  if (ftruncate(fd, 0) != 0) {
    const int error = errno;
    close(fd);
    return refuse(std::strerror(error));
  }
  // Writes wait for the disk as any file's do.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  Line("START", start_);
  return true;
}

void TracingTransport::Line(std::string_view kind, std::string_view payload) {
  if (fd_ < 0 || failed_) return;
  const int64_t mono = MonotonicNs();
  const int64_t real = RealNs();
  char stamps[64];
  std::snprintf(stamps, sizeof stamps, "%lld.%09lld %lld.%06lld ",
                static_cast<long long>(mono / 1'000'000'000),
                static_cast<long long>(mono % 1'000'000'000),
                static_cast<long long>(real / 1'000'000'000),
                static_cast<long long>(real % 1'000'000'000 / 1'000));
  std::string line = stamps;
  line += kind;
  if (!payload.empty()) {
    line += ' ';
    line += payload;
  }
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk must not end a run that can still set the clock.
      failed_ = true;
      ReportNote("the trace stopped: " + std::string(n < 0 ? std::strerror(errno) : "nothing written"));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void TracingTransport::Byte(std::string_view kind, char c) { Line(kind, TraceByte(c)); }

void TracingTransport::LookAtCarrier(int64_t now_ns) {
  carrier_looked_ns_ = now_ns;
  const std::optional<bool> carrier = link_.Carrier();
  if (!carrier || carrier == carrier_) return;
  carrier_ = carrier;
  Line("DCD", *carrier ? "on" : "off");
}

void TracingTransport::Open(std::string_view port) {
  if (fd_ < 0 && !OpenFile()) return;
  try {
    link_.Open(port);
  } catch (...) {
    Line("OPEN", "failed: " + PlainText(Report().cause));
    throw;
  }
  Line("OPEN", PlainText(Report().device));
  open_ = true;
  Line("DTR", "on");
  carrier_.reset();
  LookAtCarrier(MonotonicNs());
}

void TracingTransport::DiscardInput() {
  Line("DISCARD", {});
  link_.DiscardInput();
}

void TracingTransport::SendChar(char c) {
  link_.SendChar(c);
  Byte("TX", c);
}

int32_t TracingTransport::CharsWaiting() {
  const int32_t waiting = link_.CharsWaiting();
  if (open_) {
    const int64_t now = MonotonicNs();
    if (now - carrier_looked_ns_ >= kCarrierLookNs) LookAtCarrier(now);
  }
  return waiting;
}

std::string TracingTransport::ReadChar() {
  std::string received = link_.ReadChar();
  if (!received.empty()) Byte("RX", received.front());
  return received;
}

void TracingTransport::Close() {
  const bool was_open = open_;
  open_ = false;
  if (was_open) LookAtCarrier(MonotonicNs());
  try {
    link_.Close();
  } catch (...) {
    if (was_open) {
      Line("DTR", "off");
      Line("CLOSE", {});
    }
    throw;
  }
  if (was_open) {
    Line("DTR", "off");
    Line("CLOSE", {});
  }
}

void TracingTransport::Pause(float seconds) { Line("PAUSE", SecondsText(seconds)); }

void TracingTransport::Wait(std::string_view target, float seconds) {
  std::string payload = "\"";
  for (const char c : target) AppendEscaped(payload, c);
  payload += "\" ";
  payload += SecondsText(seconds);
  Line("WAIT", payload);
}

}  // namespace telclock::platform
