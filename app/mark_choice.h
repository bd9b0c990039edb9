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

// The mark whose offset is the median of them all (of an even number, the
// lower of the middle two): one line read wrong, or one mark held up, cannot
// move it. `marks` is not empty.
MarkChoice ChooseMark(const std::vector<MarkMeasure>& marks);

}  // namespace telclock
