// What every part of the accuracy benchmark shares: units, the stop request,
// the real clock, files and numbers.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telclock::bench {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// One character at 1200 bit/s with 8N1 framing: ten bits.
constexpr double kCharacterMs = 1000.0 / 120.0;

// Set by SIGINT, SIGTERM or SIGHUP: the benchmark ends its runs and reports.
extern volatile std::sig_atomic_t g_stop;
void OnStop(int);

int64_t RealNowNs();
// Sleeps, cut short by a stop request.
void SleepNs(int64_t ns);
int64_t FloorMod(int64_t a, int64_t b);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
// A decimal integer, trailing blanks allowed; nothing for anything else.
std::optional<int64_t> ParseInteger(std::string_view text);

}  // namespace telclock::bench
