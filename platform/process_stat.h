// A process's line in /proc/<pid>/stat, "pid (comm) state ppid pgrp ...", with
// its fields numbered from 1 as proc(5) numbers them. The name (field 2) may
// hold blanks and parentheses, so the fields after it are counted from the
// name's last ')'.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telclock::platform {

// The stat line of process `pid` (0: this process); empty when it cannot be
// read.
inline std::string ReadProcessStat(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  char buffer[1024];
  while (text.size() < 16384) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Field `number` (3 or more) of a stat line; empty when the line has none.
inline std::string_view ProcessStatField(std::string_view stat, int number) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos || number < 3) return {};
  std::string_view rest = stat.substr(name_end + 1);
  for (int field = 3;; ++field) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    if (end == 0) return {};
    if (field == number) return rest.substr(0, end);
    rest.remove_prefix(end);
  }
}

// Field `number` as a decimal integer, a leading '-' allowed; nothing when it
// is none or has more than 18 digits.
inline std::optional<int64_t> ProcessStatNumber(std::string_view stat, int number) {
  std::string_view field = ProcessStatField(stat, number);
  const bool negative = !field.empty() && field.front() == '-';
  if (negative) field.remove_prefix(1);
  if (field.empty() || field.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace telclock::platform
