/*
 * Runs SampleLeap over a table of notices and UTC instants on and around the last days of months.
 */
#include "app/mark_handoff.h"

#include <gtest/gtest.h>

#include "app/service_line.h"
#include "testing/manual_time_source.h"

namespace telclock {
namespace {

using testing::UtcNs;

TEST(SampleLeapTest, SaidOnTheLastDayOfTheMonthItIsAnnouncedFor) {
  static const struct {
    const char* name;
    // SampleLeap reads only the direction and this_month, so each row's flag has to agree with its
    // utc_ns.
    LeapNotice notice;
    // The following day decides: 29 February 2028 leads to 1 March and gives 1, the 28th gives 0.
    int64_t utc_ns;
    int leap;
  } kCases[] = {
      {"none announced", {0, 0, false}, UtcNs(2027, 6, 30, 23, 59, 59), 0},
      {"added, the month's last day", {+1, 6, true}, UtcNs(2027, 6, 30, 12, 0, 0), 1},
      {"dropped, the month's last day", {-1, 12, true}, UtcNs(2027, 12, 31, 0, 0, 0), 2},
      {"added, another day of the month", {+1, 6, true}, UtcNs(2027, 6, 29, 23, 59, 59), 0},
      {"for another month", {+1, 12, false}, UtcNs(2027, 6, 30, 12, 0, 0), 0},
      {"29 February", {+1, 2, true}, UtcNs(2028, 2, 29, 1, 0, 0), 1},
      {"28 February of a leap year", {+1, 2, true}, UtcNs(2028, 2, 28, 23, 0, 0), 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(SampleLeap(c.notice, c.utc_ns), c.leap) << c.name;
}

}  // namespace
}  // namespace telclock
