// What the fuzz targets share: a check that stops the fuzzer with a message,
// and the error trap of a run, which ends it as the programs do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include <fuzzer/FuzzedDataProvider.h>

#include "app/errors.h"

namespace telclock::fuzz {

// A broken promise of the code under test: the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

// Installs an error trap that ends the run with the code it receives, as the
// programs' trap does for the codes that can reach it here, and remembers the
// code; puts the previous trap back when it goes.
class EndingTrap {
 public:
  EndingTrap()
      : previous_(InstallErrorTrap([this](int16_t code) {
          code_ = code;
          EndRun(code);
        })) {}
  ~EndingTrap() { InstallErrorTrap(std::move(previous_)); }
  EndingTrap(const EndingTrap&) = delete;
  EndingTrap& operator=(const EndingTrap&) = delete;

  // The code the run ended with, if it did.
  std::optional<int16_t> code() const { return code_; }

 private:
  ErrorHandler previous_;
  std::optional<int16_t> code_;
};

// Readings of the clock that a TimeSource can give. The virtual clock file
// holds any offset from the system clock and the sum is held at the ends of
// the range, so the largest count is reached; the system clock reads after
// 2000 on any machine that runs this, which bounds the smallest.
constexpr int64_t kEarliestNs = std::numeric_limits<int64_t>::min() + 946'684'800'000'000'000;
constexpr int64_t kLatestNs = std::numeric_limits<int64_t>::max();
// 1900-01-01 and 2200-01-01: years whose every time of day has a count.
constexpr int64_t kPlainFromNs = -2'208'988'800'000'000'000;
constexpr int64_t kPlainToNs = 7'258'118'400'000'000'000;

struct Start {
  int64_t ns;
  bool plain;  // within kPlainFromNs..kPlainToNs
};

// A start for the target's clock, from one of three ranges chosen by `mode`
// (two bits): half the time 1900 to 2200, else anywhere the range allows, or
// within two days of either end of it.
inline Start ClockStart(FuzzedDataProvider& in, unsigned mode) {
  constexpr int64_t kTwoDays = 2 * 86'400 * int64_t{1'000'000'000};
  switch (mode & 3) {
    case 2:
      return {in.ConsumeIntegralInRange<int64_t>(kEarliestNs, kLatestNs), false};
    case 3: {
      const bool top = in.ConsumeBool();
      const int64_t offset = in.ConsumeIntegralInRange<int64_t>(0, kTwoDays);
      return {top ? kLatestNs - offset : kEarliestNs + offset, false};
    }
    default:
      return {in.ConsumeIntegralInRange<int64_t>(kPlainFromNs, kPlainToNs), true};
  }
}

}  // namespace telclock::fuzz
