#include "app/mark_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace telclock {
namespace {

TEST(ChooseMarkTest, TheMedianOffsetAndTheSpread) {
  static const struct {
    const char* name;
    std::vector<int64_t> offsets;
    std::size_t chosen;
    int64_t spread;
  } kCases[] = {
      {"one mark", {-73'000}, 0, 0},
      {"odd", {300, 100, 200}, 2, 200},
      {"even: the lower middle", {400, 100, 300, 200}, 3, 300},
      {"a line read a second wrong", {1'000'000'050, 40, 60, 50, 30}, 3, 1'000'000'020},
      {"a mark held up", {10, 12, 9'000'000, 11}, 3, 8'999'990},
      {"equal offsets: the earlier", {5, 5, 5}, 1, 0},
  };
  for (const auto& c : kCases) {
    std::vector<MarkMeasure> marks;
    for (const int64_t offset : c.offsets) marks.push_back({offset, 1'000});
    const MarkChoice choice = ChooseMark(marks);
    EXPECT_EQ(choice.chosen, c.chosen) << c.name;
    EXPECT_EQ(choice.spread_ns, c.spread) << c.name;
  }
}

}  // namespace
}  // namespace telclock
