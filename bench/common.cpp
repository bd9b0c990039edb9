/*
 * Gives the benchmark one stop flag, raised by a signal handler and read by the sleep loop, and
 * thin wrappers for the real clock, whole files and integer parsing.
 */
#include "bench/common.h"

#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace telclock::bench {

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

int64_t RealNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  // nanosleep writes the time left back into ts, so an interrupted sleep goes on with the
  // remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && g_stop == 0) {
  }
}

int64_t FloorMod(int64_t a, int64_t b) {
  // The remainder takes the sign of a: for -1 and b = 86400 it is -1, which becomes 86399.
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace telclock::bench
