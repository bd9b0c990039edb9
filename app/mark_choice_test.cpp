#include "app/mark_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace telclock {
namespace {

TEST(ChooseMarkTest, TheTightestBracketAmongTheMarksThatAgree) {
  struct Case {
    const char* name;
    std::vector<MarkMeasure> marks;  // offset, bound
    std::size_t chosen;
    int64_t spread;
  };
  const Case kCases[] = {
      {"one mark", {{-73'000, 2'000'000}}, 0, 0},
      {"the tightest", {{-70'000, 2'000'000}, {-45'000, 900'000}, {-76'000, 2'100'000}}, 1, 31'000},
      {"equal bounds: the earlier", {{300, 5}, {100, 5}, {200, 5}}, 0, 200},
      // A line read a second wrong, with the tightest bracket of all.
      {"a wrong second", {{1'000'000'050, 1}, {40, 9}, {60, 8}, {50, 7}, {30, 9}}, 3, 1'000'000'020},
      // Two wrong of four: the median is the lower middle, and the marks
      // near it count.
      {"even", {{2'000'000'000, 1}, {10, 5}, {2'000'000'000, 1}, {12, 4}}, 3, 1'999'999'990},
  };
  for (const auto& c : kCases) {
    const MarkChoice choice = ChooseMark(c.marks);
    EXPECT_EQ(choice.chosen, c.chosen) << c.name;
    EXPECT_EQ(choice.spread_ns, c.spread) << c.name;
  }
}

}  // namespace
}  // namespace telclock
