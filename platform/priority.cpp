#include "platform/priority.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/monotonic.h"

namespace telclock::platform {

namespace {

constexpr char kAutogroup[] = "/proc/self/autogroup";

// For the fair policy the runtime is the slice the task asks for; the nice
// value is set by the same call, so it must be the one just set (0 there
// would undo the raise).
void AskForShortSlice(int nice) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = kRaisedSliceNs;
  // A kernel or a sandbox that refuses it leaves the nice value in place.
  syscall(SYS_sched_setattr, 0, &attr, 0u);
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

// 0, or the errno of the refusal.
int SetAutogroupNice(int nice) {
  const int fd = open(kAutogroup, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d", nice);
  const int result = write(fd, text, static_cast<size_t>(length)) == length ? 0 : errno;
  close(fd);
  return result;
}

// The session group's own nice value as the text to write back, prepared
// while the run goes so that a signal handler only opens and writes.
char g_group_restore[16];
std::atomic<int> g_group_restore_length{0};

}  // namespace

RunPriority::RunPriority() {
  if (setpriority(PRIO_PROCESS, 0, kRaisedNice) != 0) return;
  raised_ = true;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  // A policy the caller chose (a real-time one, or batch or idle) is theirs
  // to keep; the slice is only asked for under the ordinary one.
  if (errno == 0 && sched_getscheduler(0) == SCHED_OTHER) AskForShortSlice(nice);
  const std::optional<int> group = AutogroupNice();
  if (group && *group > kRaisedNice) {
    const int length = std::snprintf(g_group_restore, sizeof g_group_restore, "%d", *group);
    g_group_restore_length.store(length);
    if (SetAutogroupNice(kRaisedNice) == 0) {
      autogroup_nice_ = group;
    } else {
      g_group_restore_length.store(0);
    }
  }
}

RunPriority::~RunPriority() {
  if (!autogroup_nice_) return;
  g_group_restore_length.store(0);
  // Without CAP_SYS_ADMIN the kernel takes one change of a group's nice
  // value in 100 ms across the system, and a run can end sooner than that.
  const int64_t give_up = MonotonicNs() + 250'000'000;
  while (SetAutogroupNice(*autogroup_nice_) == EAGAIN && MonotonicNs() < give_up) {
  }
}

void EmergencyRestoreRunPriority() {
  const int length = g_group_restore_length.exchange(0);
  if (length <= 0) return;
  const int fd = open(kAutogroup, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = write(fd, g_group_restore, static_cast<size_t>(length));
  (void)ignored;
  close(fd);
}

}  // namespace telclock::platform
