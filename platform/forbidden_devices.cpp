/*
 * Gathers device numbers from sysfs, procfs and the standard descriptors into two lists, against
 * which a candidate's st_rdev is then compared. OfThisProcess does the reading and hands the texts
 * to the parsers, which do no I/O of their own; the refusal functions work only from what they are
 * passed. A source that cannot be read or parsed adds no entry, while 5:1 and 5:0 are listed
 * regardless.
 */
#include "platform/forbidden_devices.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/process_stat.h"

namespace telclock::platform {

namespace {

// The text of a small file (sysfs, procfs), empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      // The size is tested after the append, so the text can reach 16383 + 1024 = 17407 bytes
      // before the loop ends.
      if (text.size() < 16384) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file, the size limit and a read error other than EINTR end the loop here; what was
    // read before is kept.
    break;
  }
  ::close(fd);
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void AddUnique(std::vector<dev_t>& list, dev_t number) {
  if (std::find(list.begin(), list.end(), number) == list.end()) list.push_back(number);
}

bool Contains(const std::vector<dev_t>& list, dev_t number) {
  return std::find(list.begin(), list.end(), number) != list.end();
}

}  // namespace

std::vector<std::string> ParseConsoleNames(std::string_view text) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // A name that would leave /sys/class/tty is no console name.
    const std::string_view name = text.substr(start, i - start);
    // Blanks at the end of the text leave an empty name, which is dropped here too.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos) {
      names.emplace_back(name);
    }
  }
  return names;
}

bool ParseDeviceNumber(std::string_view text, dev_t& number) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t parts[2] = {0, 0};
  const std::string_view pieces[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int p = 0; p < 2; ++p) {
    // Nine digits keep a part at 999999999 or less, which fits the unsigned cast below. A second
    // colon lands in the minor's piece and fails the digit test.
    if (pieces[p].empty() || pieces[p].size() > 9) return false;
    for (char c : pieces[p]) {
      if (c < '0' || c > '9') return false;
      parts[p] = parts[p] * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  number = makedev(static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]));
  return true;
}

dev_t ControllingTerminalFromStat(std::string_view text) {
  const std::optional<int64_t> encoded = ProcessStatNumber(text, 7);  // tty_nr
  if (!encoded || *encoded <= 0 || *encoded > 0xFFFFFFFF) return 0;
  // The kernel's encoding: minor's low byte, major, then minor's high bits.
  const auto bits = static_cast<uint64_t>(*encoded);
  const unsigned major = static_cast<unsigned>((bits >> 8) & 0xFFF);
  // For 0x108801 the major is 0x88 = 136, and the minor is 0x01 | 0x100 = 257.
  const unsigned minor = static_cast<unsigned>((bits & 0xFF) | ((bits >> 12) & 0xFFF00));
  return makedev(major, minor);
}

ForbiddenDevices ForbiddenDevices::OfThisProcess() {
  ForbiddenDevices forbidden;
  // /dev/console always writes to the active consoles.
  forbidden.consoles.push_back(makedev(5, 1));
  for (const std::string& name :
       ParseConsoleNames(ReadSmallFile("/sys/class/tty/console/active"))) {
    dev_t number = 0;
    // An unreadable dev file gives an empty text, which has no colon, so that name is skipped.
    if (ParseDeviceNumber(ReadSmallFile("/sys/class/tty/" + name + "/dev"), number)) {
      AddUnique(forbidden.consoles, number);
    }
  }

  forbidden.own_terminals.push_back(makedev(5, 0));  // /dev/tty
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    // isatty keeps out character devices that are no terminal, such as /dev/null; a closed
    // descriptor already fails fstat.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd)) {
      AddUnique(forbidden.own_terminals, st.st_rdev);
    }
  }
  // With all three descriptors redirected, the process can still have a controlling terminal, so
  // it is looked up separately.
  if (const dev_t controlling = ControllingTerminalFromStat(ReadProcessStat())) {
    AddUnique(forbidden.own_terminals, controlling);
  }
  return forbidden;
}

DeviceRefusal RefusalFor(const struct stat& device, const ForbiddenDevices& forbidden) {
  // Block devices are numbered separately, so one could share a listed number without being that
  // terminal.
  if (!S_ISCHR(device.st_mode)) return DeviceRefusal::kNone;
  // Consoles are tested first: a device on both lists is reported as the console.
  if (Contains(forbidden.consoles, device.st_rdev)) return DeviceRefusal::kConsole;
  if (Contains(forbidden.own_terminals, device.st_rdev)) return DeviceRefusal::kOwnTerminal;
  return DeviceRefusal::kNone;
}

std::string RefusalReason(std::string_view path, DeviceRefusal refusal) {
  std::string reason(path);
  switch (refusal) {
    case DeviceRefusal::kNone:
      return {};
    case DeviceRefusal::kConsole:
      reason += ": is the system console";
      break;
    case DeviceRefusal::kOwnTerminal:
      reason += ": is the program's own terminal";
      break;
  }
  return reason;
}

}  // namespace telclock::platform
