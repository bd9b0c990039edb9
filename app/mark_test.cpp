#include "app/mark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace telclock {
namespace {

constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kC = kCharacterNs;
// The `*` arrives here on the monotonic clock; the time code's second.
constexpr int64_t kArrival = 1'000'000 * kMs;

// A mark of a `*` arriving at kArrival and its line end `chars` characters
// later, as a wait took them: the `*` stamped `star_late` after its arrival,
// the line end `end_late` after its own; the last empty looks before each.
Mark Taken(int64_t star_late, int64_t end_late, int64_t star_empty, int64_t end_empty,
           bool more_waiting = false, int chars = 1) {
  Mark m;
  m.star = {kArrival + star_late, star_empty, more_waiting};
  m.line_end = {kArrival + chars * kC + end_late, end_empty, false};
  m.line_end_chars = chars;
  m.reading = {5'000 * kMs, m.star.taken_ns};
  BracketMark(m);
  return m;
}

// The bracket always holds the arrival when the line keeps its timing, and
// is as narrow as the looks allow; a `*` read late or with what followed it
// leaves a bracket too wide for the exact mode.
TEST(MarkTest, TheBracketHoldsTheArrivalAsTheLooksBoundIt) {
  // The look planned just before the line end is due: a character less the
  // exact bound after the `*` was taken.
  const auto planned = [](int64_t star_late) { return kArrival + star_late + kC - kMostExactBoundNs; };
  static const struct {
    const char* name;
    Mark mark;
    int64_t instant_late;  // the instant taken, after the arrival
    int64_t bound;         // the bracket's width
  } cases[] = {
      {"prompt: the planned look bounds it",
       Taken(80 * kUs, 60 * kUs, kArrival - 8 * kMs, planned(80 * kUs) + 50 * kUs), 60 * kUs,
       kMostExactBoundNs - 80 * kUs - 50 * kUs + 60 * kUs},
      {"the `*` stamped 0.5 ms late, its line end on time",
       Taken(500 * kUs, 20 * kUs, kArrival - 8 * kMs, planned(500 * kUs) + 30 * kUs), 20 * kUs,
       kMostExactBoundNs - 500 * kUs - 30 * kUs + 20 * kUs},
      {"the line end late: the `*`'s stamp",
       Taken(100 * kUs, 3 * kMs, kArrival - 8 * kMs, planned(100 * kUs)), 100 * kUs,
       kMostExactBoundNs},
      // The look found the line end there already: the last empty one came
      // before the `*`.
      {"the `*` stamped 3 ms late",
       Taken(3 * kMs, 50 * kUs, kArrival - 8 * kMs, kArrival - 8 * kMs), 50 * kUs, 8 * kMs + 50 * kUs},
      {"the `*` read with what followed it",
       Taken(9 * kMs, 1 * kMs, kArrival - 100 * kUs, kArrival - 100 * kUs, true), 1 * kMs,
       kC},
      // A `*` and its line end at once just after a look that found the link
      // empty: the passes contradict the line's timing.
      {"a burst of the `*` and its line end",
       Taken(100 * kUs, -kC + 150 * kUs, kArrival - 50 * kUs, kArrival - 50 * kUs, true),
       -kC + 150 * kUs, kC},
      {"blanks between: the line end three characters on",
       Taken(70 * kUs, 40 * kUs, kArrival - 8 * kMs, kArrival + 3 * kC - kMostExactBoundNs + 90 * kUs,
             false, 3),
       40 * kUs, kMostExactBoundNs - 90 * kUs + 40 * kUs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.mark.instant_ns - kArrival, c.instant_late) << c.name;
    EXPECT_EQ(c.mark.BoundNs(), c.bound) << c.name;
    if (c.instant_late >= 0) {
      EXPECT_LE(c.mark.earliest_ns, kArrival) << c.name << ": the bracket misses the arrival";
    }
  }
}

// The clock's reading at the mark's instant and the offset to the second.
TEST(MarkTest, TheOffsetIsTheSecondAndDelayLessTheClockAtTheInstant) {
  Mark m;
  m.reading = {7'000 * kMs, 900 * kMs};  // the clock and the monotonic at the `*`'s stamp
  m.instant_ns = 900 * kMs - 250 * kUs;
  EXPECT_EQ(ClockAtMarkNs(m), 7'000 * kMs - 250 * kUs);
  EXPECT_EQ(MarkOffsetNs(m, 9'000 * kMs, 2'500 * kUs), 2'000 * kMs + 250 * kUs + 2'500 * kUs);
  EXPECT_EQ(MarkOffsetNs(m, 6'000 * kMs, 0), -1'000 * kMs + 250 * kUs);
}

TEST(MarkTest, OnlyAFreshPromptMarkSetsAndInTheExactModeOnlyWithinItsBound) {
  const auto with_bound = [](int64_t bound) {
    Mark m = Taken(100 * kUs, 0, kArrival - 8 * kMs, kArrival - 8 * kMs);
    m.earliest_ns = m.instant_ns - bound;
    return m;
  };
  Mark never_empty = with_bound(0);
  never_empty.star.empty_before_ns = -1;
  Mark held = with_bound(0);
  held.star.empty_before_ns = held.star.taken_ns - kMostMarkLatenessNs - 1;
  Mark held_briefly = with_bound(0);
  held_briefly.star.empty_before_ns = held_briefly.star.taken_ns - kMostMarkLatenessNs;
  Mark gap = with_bound(0);
  gap.longest_gap_ns = 2'512 * kMs;
  Mark late_end = with_bound(0);
  late_end.line_end.taken_ns = late_end.star.taken_ns + 300 * kMs;
  static const struct {
    const char* name;
    Mark mark;
    const char* design;  // the refusal's start; "" when the mark sets the clock
    const char* exact;
  } cases[] = {
      {"at the exact bound", with_bound(kMostExactBoundNs), "", ""},
      {"a nanosecond beyond it", with_bound(kMostExactBoundNs + 1), "",
       "the time mark's instant is known only to within 1.001 ms (more than the exact mode's 1 ms)"},
      {"a character wide", with_bound(kC), "",
       "the time mark's instant is known only to within 8.334 ms"},
      {"no empty look before the `*`", never_empty,
       "the time mark was waiting when the wait for the time line began",
       "the time mark was waiting when the wait for the time line began"},
      {"held just over 0.1 s before the `*`", held,
       "the run was held off its passes for 0.100 s at the time mark (more than 0.1 s)",
       "the run was held off its passes for 0.100 s"},
      {"held 0.1 s before the `*`", held_briefly, "", ""},
      {"held between the `*` and its line end", gap,
       "the run was held off its passes for 2.512 s", "the run was held off its passes for 2.512 s"},
      {"the line end 0.3 s late", late_end,
       "the line end came 0.300 s after its time mark (more than 0.1 s)", "the line end came 0.300 s"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(MarkRefusal(c.mark, false).starts_with(c.design))
        << c.name << ": " << MarkRefusal(c.mark, false);
    EXPECT_EQ(MarkRefusal(c.mark, false).empty(), *c.design == '\0') << c.name;
    EXPECT_TRUE(MarkRefusal(c.mark, true).starts_with(c.exact))
        << c.name << ": " << MarkRefusal(c.mark, true);
    EXPECT_EQ(MarkRefusal(c.mark, true).empty(), *c.exact == '\0') << c.name;
  }
}

TEST(MarkTest, TheDesignsSettingComesWithinTheLimitOfTheLineEnd) {
  Mark m = Taken(100 * kUs, 50 * kUs, kArrival - 8 * kMs, kArrival);
  EXPECT_EQ(SettingRefusal(m, m.line_end.taken_ns + kMostMarkLatenessNs), "");
  EXPECT_EQ(SettingRefusal(m, m.line_end.taken_ns + 2'012 * kMs),
            "the run was held off for 2.012 s between the line end and the setting of the clock "
            "(more than 0.1 s)");
}

}  // namespace
}  // namespace telclock
