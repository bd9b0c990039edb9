#include "app/mark_choice.h"

#include <algorithm>
#include <numeric>

namespace telclock {

MarkChoice ChooseMark(const std::vector<MarkMeasure>& marks) {
  std::vector<std::size_t> order(marks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // By offset; of equal offsets the earlier mark first.
  std::stable_sort(order.begin(), order.end(), [&marks](std::size_t a, std::size_t b) {
    return marks[a].offset_ns < marks[b].offset_ns;
  });
  MarkChoice choice;
  choice.chosen = order[(order.size() - 1) / 2];
  choice.spread_ns = marks[order.back()].offset_ns - marks[order.front()].offset_ns;
  return choice;
}

}  // namespace telclock
