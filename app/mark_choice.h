// The marks of one call (--samples): their offsets, their spread, and the
// one that the clock is set from or measured by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telclock {

// One mark kept: the service's time minus the clock's at its instant, and
// how far its instant may lie off (Mark::BoundNs).
struct MarkMeasure {
  int64_t offset_ns = 0;
  int64_t bound_ns = 0;
};

struct MarkChoice {
  std::size_t chosen = 0;  // index into the marks
  int64_t spread_ns = 0;   // the largest offset minus the smallest
};

// How far a mark's offset may lie from the median of them all and still be
// chosen: a line whose second was read wrong lies a second or more away.
inline constexpr int64_t kMostMarkDisagreementNs = 500'000'000;

// The mark with the tightest bracket (the smallest bound; of equal bounds the
// earlier) among those whose offsets lie within kMostMarkDisagreementNs of
// the median offset (of an even number of marks, the lower of the middle
// two). `marks` is not empty.
MarkChoice ChooseMark(const std::vector<MarkMeasure>& marks);

}  // namespace telclock
