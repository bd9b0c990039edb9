/*
 * Sorts indices rather than the marks themselves, so the median comes from ordered offsets while
 * the choice still names a position in the caller's list.
 */
#include "app/mark_choice.h"

#include <algorithm>
#include <numeric>

namespace telclock {

MarkChoice ChooseMark(const std::vector<MarkMeasure>& marks) {
  std::vector<std::size_t> order(marks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&marks](std::size_t a, std::size_t b) {
    return marks[a].offset_ns < marks[b].offset_ns;
  });
  // Four marks give index (4 - 1) / 2 = 1; with none, the unsigned subtraction would wrap.
  const int64_t median = marks[order[(order.size() - 1) / 2]].offset_ns;
  MarkChoice choice;
  choice.spread_ns = marks[order.back()].offset_ns - marks[order.front()].offset_ns;
  bool found = false;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const int64_t off = marks[i].offset_ns - median;
    if (off > kMostMarkDisagreementNs || off < -kMostMarkDisagreementNs) continue;
    // The median's own mark passes the limit, so one is found.
    if (!found || marks[i].bound_ns < marks[choice.chosen].bound_ns) {
      choice.chosen = i;
      found = true;
    }
  }
  return choice;
}

}  // namespace telclock
