#include "platform/priority.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/monotonic.h"
#include "platform/process_stat.h"

namespace telclock::platform {

namespace {

constexpr char kAutogroup[] = "/proc/self/autogroup";

// SCHED_FLAG_RESET_ON_FORK of the kernel's scheduler header, which clashes
// with the C library's.
constexpr uint64_t kResetOnForkFlag = 0x01;

std::optional<SchedAttr> OwnSchedAttr() {
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) != 0) {
    return std::nullopt;
  }
  return attr;
}

// For the fair policy the runtime is the slice the task asks for. The call
// sets the nice value and the reset-on-fork flag too, so both are passed on
// as they are now (nice 0 there would undo the raise). The slice it had
// before, or nothing where the process is under another policy or the
// kernel (or a sandbox) refuses the call, which then changes nothing.
std::optional<uint64_t> SetOwnSlice(uint64_t slice_ns) {
  std::optional<SchedAttr> attr = OwnSchedAttr();
  if (!attr || attr->sched_policy != SCHED_OTHER) return std::nullopt;
  const uint64_t before = attr->sched_runtime;
  attr->size = sizeof *attr;
  attr->sched_flags &= kResetOnForkFlag;
  attr->sched_runtime = slice_ns;
  if (syscall(SYS_sched_setattr, 0, &*attr, 0u) != 0) return std::nullopt;
  return before;
}

// The session group's nice value, from "/autogroup-25 nice 0"; nothing
// where the kernel has no such groups.
std::optional<int> AutogroupNice() {
  const int fd = open(kAutogroup, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  const char* nice = n > 0 ? std::strstr(text, " nice ") : nullptr;
  if (nice == nullptr) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(nice + 6, &end, 10);
  if (end == nice + 6) return std::nullopt;
  return static_cast<int>(value);
}

// The session group's file open for writing, or -1 with errno. A process
// with privileges its caller lacks (set-user-id or set-group-id, on some
// kernels a file capability) is not dumpable, and the kernel makes its /proc
// entries root's, so that its own caller's id may not write them: the
// process is made dumpable for the open alone. The caller still cannot
// trace it or read its memory meanwhile (it holds privileges the caller
// lacks), and the open descriptor keeps the right to write for the rest of
// the run.
int OpenAutogroupForWriting() {
  const int fd = open(kAutogroup, O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES || prctl(PR_GET_DUMPABLE) != 0) return fd;
  if (prctl(PR_SET_DUMPABLE, 1) != 0) {
    errno = EACCES;
    return -1;
  }
  const int reopened = open(kAutogroup, O_WRONLY | O_CLOEXEC);
  const int failure = errno;
  prctl(PR_SET_DUMPABLE, 0);
  errno = failure;
  return reopened;
}

// 0, or the errno of the refusal.
int SetAutogroupNice(int fd, int nice) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d", nice);
  return write(fd, text, static_cast<size_t>(length)) == length ? 0 : errno;
}

// The session group's file open for writing while the run has raised the
// group, and its own nice value as the text to write back, prepared while
// the run goes so that a signal handler only writes.
std::atomic<int> g_group_fd{-1};
char g_group_restore[16];
std::atomic<int> g_group_restore_length{0};

// Without CAP_SYS_ADMIN the kernel takes one change of a group's nice value
// in 100 ms across the system; a change refused for that is tried again for
// this long.
constexpr int64_t kGroupRetryNs = 250'000'000;
constexpr long kGroupRetryPauseNs = 5'000'000;

void PauseBeforeRetry() {
  const timespec pause{0, kGroupRetryPauseNs};
  nanosleep(&pause, nullptr);
}

// 0, or the errno of the last refusal once the retries are over.
int SetAutogroupNiceRetrying(int fd, int nice) {
  const int64_t give_up = MonotonicNs() + kGroupRetryNs;
  for (;;) {
    const int result = SetAutogroupNice(fd, nice);
    if (result != EAGAIN || MonotonicNs() >= give_up) return result;
    PauseBeforeRetry();
  }
}

// True when another process of this session runs at the raised nice value or
// above: a second run whose raise the session's group still carries.
bool AnotherRaisedProcessInSession() {
  const pid_t self = getpid();
  const pid_t session = getsid(0);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string stat = ReadProcessStat(static_cast<pid_t>(pid));
    const std::optional<int64_t> sid = ProcessStatNumber(stat, 6);
    const std::optional<int64_t> nice = ProcessStatNumber(stat, 19);
    if (sid && nice && *sid == session && *nice <= kRaisedNice) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

RunPriority::RunPriority() {
  raised_ = setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0;
  // After the raise, which the call passes on.
  slice_ns_ = SetOwnSlice(kShortSliceNs);
  if (!raised_) return;
  const std::optional<int> group = AutogroupNice();
  if (group && *group > kRaisedNice) {
    const int fd = OpenAutogroupForWriting();
    if (fd < 0) {
      group_errno_ = errno;
      return;
    }
    const int length = std::snprintf(g_group_restore, sizeof g_group_restore, "%d", *group);
    g_group_restore_length.store(length);
    g_group_fd.store(fd);
    group_errno_ = SetAutogroupNiceRetrying(fd, kRaisedNice);
    if (group_errno_ == 0) {
      autogroup_nice_ = group;
    } else {
      g_group_restore_length.store(0);
      g_group_fd.store(-1);
      close(fd);
    }
  }
}

RunPriority::~RunPriority() {
  // Only while it is still the one asked for: a slice set since is not this
  // run's to change.
  if (slice_ns_) {
    const std::optional<SchedAttr> now = OwnSchedAttr();
    if (now && now->sched_runtime == kShortSliceNs) SetOwnSlice(*slice_ns_);
  }
  if (!autogroup_nice_) return;
  g_group_restore_length.store(0);
  const int fd = g_group_fd.exchange(-1);
  if (fd < 0) return;
  // Someone has set the group since (it is theirs now), or a second run of
  // the session is still raised through it: not this run's to put back.
  const std::optional<int> now = AutogroupNice();
  if (now && *now == kRaisedNice && !AnotherRaisedProcessInSession()) {
    SetAutogroupNiceRetrying(fd, *autogroup_nice_);
  }
  close(fd);
}

std::string RunPriority::Shortfall() const {
  if (!raised_) return "no raised priority";
  if (group_errno_ == 0) return {};
  return std::string("session group not raised: ") + std::strerror(group_errno_);
}

void EmergencyRestoreRunPriority() {
  const int length = g_group_restore_length.exchange(0);
  const int fd = g_group_fd.load();
  if (length <= 0 || fd < 0) return;
  ssize_t ignored = write(fd, g_group_restore, static_cast<size_t>(length));
  (void)ignored;
}

}  // namespace telclock::platform
