#include "tools/modemsim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/modemsim/calendar.h"

namespace modemsim {
namespace {

volatile sig_atomic_t g_stop_signal = 0;
sigset_t g_wait_mask;  // the signal mask while waiting: stop signals let through

void OnStopSignal(int sig) { g_stop_signal = sig; }

// A byte due this close is waited for with an exact sleep instead of a poll.
constexpr int64_t kApproachNanos = 1'000'000;
// The `*` is not left to the sleep's wake-up delay (tens of microseconds):
// the last stretch before it is spent watching the clock.
constexpr int64_t kMarkSpinNanos = 200'000;
// How often the device is looked at while no program has it open.
constexpr int64_t kOpenPollNanos = 1'000'000;
// vanish-mark and vanish-cr: how long after the mark the modem disappears
// (time enough for a program to have read the `*`).
constexpr int64_t kVanishAfterMarkNanos = 500'000'000;

timespec ToTimespec(int64_t nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

void SleepUntil(int64_t epoch_nanos) {
  timespec ts = ToTimespec(epoch_nanos);
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::string Hex2(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[c >> 4], kHex[c & 15]};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

void Complain(const std::string& what) {
  std::string line = "modemsim: " + what + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Raw 8-bit line at 1200 bit/s, no echo, no translation: what a program
// expects of a serial device, and what keeps the line discipline from echoing
// the simulator's output back to it before the program has set the line up.
bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must return to look at the flag
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Stop signals are held back except inside the waits, which let them in
  // atomically; so a signal can never slip in between the flag test and a wait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGTERM);
  sigdelset(&g_wait_mask, SIGINT);
  sigdelset(&g_wait_mask, SIGHUP);
}

Simulator::Simulator(const Options& options, EventLog& log)
    : options_(options),
      log_(log),
      interval_(IntervalNanos(options.cps)),
      offset_(options.start ? *options.start * kNanosPerSecond - RealNowNanos() : 0),
      modem_(QuirksOf(options.scenario)),
      service_(options.scenario, offset_, interval_, options.format,
               ServiceConfig{options.service, options.line_delay_nanos, options.leap}) {}

Simulator::~Simulator() {
  RemoveLink();
  if (master_ >= 0) close(master_);
}

int Simulator::Run() {
  if (!CreateDevice()) return 1;
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.3f", static_cast<double>(options_.dial_delay_nanos) / 1e9);
  char line_delay[32];
  std::snprintf(line_delay, sizeof line_delay, "%.3f",
                static_cast<double>(options_.line_delay_nanos) / 1e6);
  log_.WriteNow("START", "scenario=" + std::string(ScenarioName(options_.scenario)) +
                             " format=" + std::string(LineFormatName(options_.format)) +
                             " service=" + std::string(ServiceKindName(options_.service)) +
                             " line-delay=" + line_delay + (options_.leap ? " leap" : "") +
                             " sim=" + FormatIsoInstant(RealNowNanos() + offset_) +
                             " device=" + device_ + " link=" + options_.link +
                             " cps=" + std::to_string(options_.cps) + " dial-delay=" + delay);
  if (!PublishLink()) {
    log_.WriteNow("EXIT", "1");
    return 1;
  }
  if (ready_) ready_();
  End end = WaitForOpen();
  if (end == End::kNone) end = Session();
  switch (end) {
    case End::kHangup: log_.WriteNow("HANGUP"); break;
    case End::kStopped: log_.WriteNow("STOP", SignalName(g_stop_signal)); break;
    default: break;
  }
  RemoveLink();
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
  int status = end == End::kFailed ? 1 : 0;
  log_.WriteNow("EXIT", std::to_string(status));
  return status;
}

bool Simulator::CreateDevice() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    Complain(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    return false;
  }
  int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  const char* name = ptsname(master_);
  if (name == nullptr) {
    Complain(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
    return false;
  }
  device_ = name;
  // Open and close the program's side once: until then the kernel does not
  // report the hang-up by which the program's open and close are seen.
  int slave = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    Complain("cannot open " + device_ + ": " + std::strerror(errno));
    return false;
  }
  bool raw = MakeRaw(slave);
  int saved = errno;
  close(slave);
  if (!raw) {
    Complain("cannot set up " + device_ + ": " + std::strerror(saved));
    return false;
  }
  return true;
}

bool Simulator::PublishLink() {
  const std::string& link = options_.link;
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    Complain(link + " exists and is not a symbolic link; not replacing it");
    return false;
  }
  // A new link beside the old one, renamed over it, so that the path never
  // names anything but a ready device.
  std::string temp = link + ".modemsim-" + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(device_.c_str(), temp.c_str()) != 0) {
    Complain("cannot create the link " + link + ": " + std::strerror(errno));
    return false;
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    Complain("cannot create the link " + link + ": " + std::strerror(saved));
    return false;
  }
  link_published_ = true;
  return true;
}

void Simulator::RemoveLink() {
  if (!link_published_) return;
  link_published_ = false;
  // Only our own link: another simulator may have taken the path over since.
  char target[4096];
  ssize_t n = readlink(options_.link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (device_ == target) unlink(options_.link.c_str());
}

Simulator::End Simulator::WaitForOpen() {
  timespec pause = ToTimespec(kOpenPollNanos);
  // An open that is closed again between two looks, without a byte written,
  // leaves no trace on the master side; the file system still reports it.
  int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens >= 0 && inotify_add_watch(opens, device_.c_str(), IN_OPEN) < 0) {
    close(opens);
    opens = -1;
  }
  auto opened_since = [&opens] {
    alignas(inotify_event) char events[sizeof(inotify_event) + 256];
    bool seen = false;
    while (opens >= 0 && read(opens, events, sizeof events) > 0) seen = true;
    return seen;
  };
  End end = End::kNone;
  for (;;) {
    if (g_stop_signal != 0) {
      end = End::kStopped;
      break;
    }
    const bool opened = opened_since();
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 && errno != EINTR) {
      Complain(std::string("cannot watch the device: ") + std::strerror(errno));
      end = End::kFailed;
      break;
    }
    if ((p.revents & POLLHUP) == 0) {
      log_.WriteNow("OPEN");
      EnqueueAll(service_.AfterOpen(RealNowNanos()));
      break;
    }
    if ((p.revents & POLLIN) != 0 || opened) {
      // Opened (and perhaps written to) and closed again between two looks.
      log_.WriteNow("OPEN");
      ReadInput();
      end = End::kHangup;
      break;
    }
    ppoll(nullptr, 0, &pause, &g_wait_mask);
  }
  if (opens >= 0) close(opens);
  return end;
}

void Simulator::Enqueue(Chunk chunk) {
  if (chunk.bytes.empty()) return;
  if (interval_ == 0) chunk.burst = true;
  queue_.push_back(std::move(chunk));
}

void Simulator::EnqueueAll(std::vector<Chunk> chunks) {
  for (Chunk& c : chunks) Enqueue(std::move(c));
}

int64_t Simulator::DueOfHead() const {
  const Chunk& c = queue_.front();
  if (c.burst && head_pos_ > 0) return *last_due_;  // the rest of a burst the device did not take
  int64_t due = c.not_before + (c.burst ? 0 : interval_ * static_cast<int64_t>(head_pos_));
  if (last_due_) due = std::max(due, *last_due_ + interval_);
  return due;
}

Simulator::End Simulator::SendDue(int64_t now) {
  Chunk& c = queue_.front();
  int64_t due = DueOfHead();
  const auto now_at = [&](int index) {
    return index >= static_cast<int>(head_pos_) &&
           (c.burst || index == static_cast<int>(head_pos_));
  };
  const bool mark_now = now_at(c.mark_index);
  const bool anchor_now = now_at(c.anchor_index >= 0 ? c.anchor_index : c.mark_index);
  if (due > now) {
    if (anchor_now) {
      SleepUntil(due - kMarkSpinNanos);
      while (RealNowNanos() < due) {
      }
    } else {
      SleepUntil(due);
    }
  }
  size_t count = c.burst ? c.bytes.size() - head_pos_ : 1;
  size_t first = head_pos_;
  int64_t at = RealNowNanos();
  ssize_t n;
  do {
    n = ::write(master_, c.bytes.data() + head_pos_, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_writable_ = true;
      return End::kNone;
    }
    if (errno == EIO) return End::kHangup;  // the program's side is gone
    Complain(std::string("cannot write to the device: ") + std::strerror(errno));
    return End::kFailed;
  }
  head_pos_ += static_cast<size_t>(n);
  // Pacing goes on from the planned instants, unless the device held the
  // byte back for longer than a character: then from the real one. After
  // the mark it goes on from the mark's real instant, as a line sends the
  // byte after it one character after it, whenever it went.
  last_due_ = at - due > interval_ || mark_now ? at : due;
  if (mark_now && static_cast<size_t>(c.mark_index) < head_pos_) {
    log_.Write(at, "MARK", FormatEpoch(at) + " " + c.mark_fields);
    service_.MarkSent(at);
    if ((options_.scenario == Scenario::kVanishMark || c.vanish_after_mark) && !vanish_at_) {
      vanish_at_ = at + kVanishAfterMarkNanos;
    }
  }
  // The line end after the *: from then on a program can see the whole mark.
  if (c.mark_index >= 0) {
    size_t end = static_cast<size_t>(c.mark_index) + 1;
    if (end < c.bytes.size() && c.bytes[end] == '\r' && first <= end && end < head_pos_) {
      log_.Write(at, "MARKCR", FormatEpoch(at) + " " + c.mark_fields);
    }
  }
  if (head_pos_ == c.bytes.size()) {
    if (c.log_send) log_.WriteNow("SEND", CEscape(c.bytes));
    queue_.pop_front();
    head_pos_ = 0;
  }
  return End::kNone;
}

Simulator::End Simulator::ReadInput() {
  char buf[512];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return End::kNone;
    if (n <= 0) return End::kHangup;  // EIO: no program has the device open
    int64_t at = RealNowNanos();
    for (ssize_t i = 0; i < n; ++i) TakeByte(buf[i], at);
  }
}

void Simulator::TakeByte(char byte, int64_t at) {
  log_.Write(at, "RX", Hex2(static_cast<unsigned char>(byte)));
  if (phase_ == Phase::kOnline) {
    // For the service at the other end of the line.
    if (std::optional<std::string> measured = service_.Received(byte, at)) {
      log_.Write(at, "ECHO", *measured);
    }
    return;
  }
  if (phase_ != Phase::kCommand) return;  // dialling: not for the modem
  bool complete = false;
  CommandOutcome outcome;
  std::string echo = modem_.Receive(byte, &complete, &outcome);
  if (!echo.empty()) {
    Chunk c;
    c.bytes = echo;
    c.not_before = at;
    c.log_send = false;
    Enqueue(std::move(c));
  }
  if (!complete) return;
  log_.Write(at, "CMD", CEscape(outcome.line));
  if (outcome.action == CommandAction::kReply) {
    Chunk c;
    c.bytes = modem_.Format(outcome.result);
    c.not_before = at;
    Enqueue(std::move(c));
  } else if (outcome.action == CommandAction::kDial) {
    phase_ = Phase::kDialing;
    dial_done_at_ = at + options_.dial_delay_nanos;
  }
}

void Simulator::DialFinished(int64_t now) {
  dial_done_at_.reset();
  if (options_.scenario == Scenario::kVanishDial) {
    Vanish();
    return;
  }
  std::optional<ResultCode> result = DialResultOf(options_.scenario);
  if (!result) return;  // a modem that never answers
  Chunk c;
  c.bytes = modem_.Format(*result);
  c.not_before = now;
  Enqueue(std::move(c));
  if (*result == ResultCode::kConnect1200) {
    phase_ = Phase::kOnline;
    if (service_.kind() == ServiceKind::kActs) call_end_at_ = now + kActsCallNanos;
    EnqueueAll(service_.AfterConnect(now));
  } else {
    phase_ = Phase::kCommand;
  }
}

void Simulator::Vanish() {
  log_.WriteNow("VANISH");
  close(master_);
  master_ = -1;
  RemoveLink();
}

Simulator::End Simulator::Session() {
  for (;;) {
    if (g_stop_signal != 0) return End::kStopped;
    int64_t now = RealNowNanos();
    if (vanish_at_ && now >= *vanish_at_) {
      Vanish();
      return End::kVanished;
    }
    if (dial_done_at_ && now >= *dial_done_at_) {
      DialFinished(now);
      if (master_ < 0) return End::kVanished;
      continue;
    }
    // The service ends the call: the line that is going out is finished,
    // then the modem says so and takes commands again.
    if (call_end_at_ && now >= *call_end_at_ && queue_.empty()) {
      call_end_at_.reset();
      log_.WriteNow("CALLEND");
      phase_ = Phase::kCommand;
      Chunk c;
      c.bytes = modem_.Format(ResultCode::kNoCarrier);
      c.not_before = now;
      Enqueue(std::move(c));
      continue;
    }
    // Nothing more from a modem that is about to vanish, or from a service
    // that has ended the call.
    if (phase_ == Phase::kOnline && queue_.empty() && !vanish_at_ &&
        !(call_end_at_ && now >= *call_end_at_)) {
      int64_t free_at = last_due_ ? std::max(now, *last_due_ + interval_) : now;
      EnqueueAll(service_.NextLine(free_at));
    }

    int64_t wake = std::numeric_limits<int64_t>::max();
    if (!queue_.empty() && !wait_writable_) {
      int64_t due = DueOfHead();
      if (due - now <= kApproachNanos) {
        End end = SendDue(now);
        if (end != End::kNone) return end;
        continue;
      }
      wake = due - kApproachNanos;
    }
    if (dial_done_at_) wake = std::min(wake, *dial_done_at_);
    if (vanish_at_) wake = std::min(wake, *vanish_at_);
    if (call_end_at_ && queue_.empty()) wake = std::min(wake, *call_end_at_);

    pollfd p{master_, static_cast<short>(POLLIN | (wait_writable_ ? POLLOUT : 0)), 0};
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (wake != std::numeric_limits<int64_t>::max()) {
      timeout = ToTimespec(std::max<int64_t>(0, wake - now));
      timeout_ptr = &timeout;
    }
    int r = ppoll(&p, 1, timeout_ptr, &g_wait_mask);
    if (r < 0) {
      if (errno == EINTR) continue;
      Complain(std::string("cannot watch the device: ") + std::strerror(errno));
      return End::kFailed;
    }
    if ((p.revents & POLLIN) != 0) {
      End end = ReadInput();
      if (end != End::kNone) return end;
    }
    if ((p.revents & (POLLHUP | POLLERR)) != 0) {
      ReadInput();  // what the program wrote just before it closed
      return End::kHangup;
    }
    if ((p.revents & POLLOUT) != 0) wait_writable_ = false;
  }
}

}  // namespace modemsim
