// The services besides the programs' own time code: ACTS's and the European
// code's lines, field by field, and the instants of their marks.
#include <gtest/gtest.h>

#include <string>

#include "tools/modemsim/calendar.h"
#include "tools/modemsim/service.h"

namespace modemsim {
namespace {

constexpr int64_t kSecond = kNanosPerSecond;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPace = kSecond / 120;

int64_t At(int year, int month, int day, int hour, int minute, int second) {
  return EpochSecondsFromCivil({year, month, day, hour, minute, second});
}

TimeService Service(ServiceKind kind, int64_t line_delay = 0, bool leap = false) {
  return TimeService(Scenario::kNormal, 0, kPace, LineFormat::kOneLine,
                     ServiceConfig{kind, line_delay, leap});
}

std::string LineAt(const TimeService& service, int64_t second) {
  int anchor = 0;
  return service.LineOf(second, &anchor);
}

// The true fields across the ends of a month, a year and a leap year, and
// the US daylight-saving count around both changes of 2027 (14 March and
// 7 November).
TEST(ActsServiceTest, LinesCarryTheTrueFields) {
  static const struct {
    int64_t second;
    const char* line;
  } cases[] = {
      {At(2026, 12, 31, 23, 59, 59), "61405 26-12-31 23:59:59 00 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 1, 1, 0, 0, 0), "61406 27-01-01 00:00:00 00 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 1, 24, 0, 0, 0), "61429 27-01-24 00:00:00 00 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 1, 25, 0, 0, 0), "61430 27-01-25 00:00:00 99 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 3, 14, 5, 0, 0), "61478 27-03-14 05:00:00 51 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 3, 15, 5, 0, 0), "61479 27-03-15 05:00:00 50 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 9, 19, 5, 0, 0), "61667 27-09-19 05:00:00 50 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 9, 20, 5, 0, 0), "61668 27-09-20 05:00:00 49 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 11, 7, 5, 0, 0), "61716 27-11-07 05:00:00 01 0 +.1 045.0 UTC(NIST) *"},
      {At(2027, 11, 8, 0, 0, 0), "61717 27-11-08 00:00:00 00 0 +.1 045.0 UTC(NIST) *"},
      {At(2028, 2, 29, 12, 0, 0), "61830 28-02-29 12:00:00 63 0 +.1 045.0 UTC(NIST) *"},
  };
  const TimeService acts = Service(ServiceKind::kActs);
  const TimeService leap = Service(ServiceKind::kActs, 0, true);
  for (const auto& c : cases) {
    int anchor = 0;
    const std::string line = acts.LineOf(c.second, &anchor);
    EXPECT_EQ(line, std::string(c.line) + "\r\n") << c.line;
    EXPECT_EQ(anchor, 49) << c.line;
    // --leap: column 28 announces a second added at the end of the month.
    std::string announced = std::string(c.line) + "\r\n";
    announced[27] = '1';
    EXPECT_EQ(LineAt(leap, c.second), announced) << c.line;
  }
}

// Local time in the zone of central Europe, summer time and its repeated
// hour (25 October 2026, 28 March 2027), the calendar week across a year's
// end, the next change, and the UTC fields that a client sets from.
TEST(EuropeanServiceTest, LinesCarryTheTrueFields) {
  const std::string tail = "+10000000              *";
  static const struct {
    int64_t second;
    const char* before_tail;
  } cases[] = {
      {At(2026, 10, 24, 23, 59, 59), "2026-10-25 01:59:59 MESZ 74329810250320261024235961337"},
      {At(2026, 10, 25, 0, 30, 10), "2026-10-25 02A30:10 MESZ 74329810250320261025003061338"},
      {At(2026, 10, 25, 1, 30, 10), "2026-10-25 02B30:10 MEZ  74329803280220261025013061338"},
      {At(2026, 10, 25, 2, 0, 0), "2026-10-25 03:00:00 MEZ  74329803280220261025020061338"},
      {At(2026, 12, 31, 23, 30, 0), "2027-01-01 00:30:00 MEZ  55300103280220261231233061405"},
      {At(2027, 3, 28, 0, 59, 59), "2027-03-28 01:59:59 MEZ  71208703280220270328005961492"},
      {At(2027, 3, 28, 1, 0, 0), "2027-03-28 03:00:00 MESZ 71208710310320270328010061492"},
  };
  const TimeService european = Service(ServiceKind::kEuropean);
  for (const auto& c : cases) {
    int anchor = 0;
    const std::string line = european.LineOf(c.second, &anchor);
    EXPECT_EQ(line, c.before_tail + tail + "\r\n") << c.before_tail;
    EXPECT_EQ(anchor, 78) << c.before_tail;  // the CR after the mark
  }
  // --leap: a second added at the end of the line's UTC month, 29 February
  // 2028 at 23:00 UTC being 1 March locally.
  EXPECT_EQ(LineAt(Service(ServiceKind::kEuropean, 0, true), At(2028, 2, 29, 23, 0, 0)),
            "2028-03-01 00:00:00 MEZ  30906103260220280229230061830+1+020000              *\r\n");
}

TEST(ActsServiceTest, HeaderEndsInTheColumnLegendWithoutAMark) {
  const std::string header = ServiceHeader(ServiceKind::kActs);
  EXPECT_TRUE(header.ends_with(" MJD  YR MO DA H  M  S  ST S UT1 msADV        <OTM>\r\n"));
  EXPECT_NE(header.find("Telephone Time Service\r\n"), std::string::npos);
  EXPECT_EQ(header.find_first_of("*#"), std::string::npos);
  EXPECT_EQ(ServiceHeader(ServiceKind::kEuropean), "");
}

// ACTS sends its mark 45 ms early, the line delay later; an echo of it sets
// the advance to half the round trip, and the lines made after it carry `#`
// and that advance, so that their marks reach the program on the second.
TEST(ActsServiceTest, AnEchoedMarkCalibratesTheAdvance) {
  const int64_t delay = 30 * kMs;
  TimeService acts = Service(ServiceKind::kActs, delay);
  const int64_t start = At(2027, 1, 3, 9, 16, 0) * kSecond;

  const Chunk first = acts.NextLine(start).back();
  const int64_t second = At(2027, 1, 3, 9, 16, 1);
  ASSERT_EQ(first.mark_index, 49);
  EXPECT_EQ(first.bytes[49], '*');
  EXPECT_EQ(first.bytes.substr(33, 5), "045.0");
  EXPECT_EQ(first.mark_fields, FormatTimeCodeFields(second));
  const int64_t mark_at = first.not_before + kPace * 49;
  EXPECT_EQ(mark_at, second * kSecond - 45 * kMs + delay);

  // A stray byte and a byte before any mark measure nothing.
  EXPECT_FALSE(acts.Received('x', mark_at));
  acts.MarkSent(mark_at);
  EXPECT_FALSE(acts.Received('x', mark_at + kMs));
  // The program echoes it 2 ms after it arrived: round trip 2 + 2 x 30 ms.
  const std::optional<std::string> measured = acts.Received('*', mark_at + 2 * kMs);
  ASSERT_TRUE(measured);
  EXPECT_EQ(*measured, "round-trip=62.000ms advance=31.000ms");
  EXPECT_EQ(acts.advance_nanos(), 31 * kMs);
  EXPECT_TRUE(acts.calibrated());
  EXPECT_FALSE(acts.Received('*', mark_at + 3 * kMs));  // one echo a mark

  const Chunk next = acts.NextLine(mark_at + 3 * kPace).back();
  EXPECT_EQ(next.bytes[49], '#');
  EXPECT_EQ(next.bytes.substr(33, 5), "031.0");
  EXPECT_EQ(next.mark_fields, FormatTimeCodeFields(second + 1));
  EXPECT_EQ(next.not_before + kPace * 49, (second + 1) * kSecond - 31 * kMs + delay);

  // The other services take no echo.
  TimeService european = Service(ServiceKind::kEuropean, delay);
  european.MarkSent(mark_at);
  EXPECT_FALSE(european.Received('*', mark_at + kMs));
}

// The European code's second begins at the boundary between the CR after its
// mark and the LF: the CR is written on the second, the line delay later.
TEST(EuropeanServiceTest, TheSecondFallsOnTheCrAfterTheMark) {
  for (const int64_t delay : {int64_t{0}, 30 * kMs}) {
    TimeService european = Service(ServiceKind::kEuropean, delay);
    const int64_t second = At(2026, 10, 25, 0, 30, 10);
    const Chunk line = european.NextLine(second * kSecond - 900 * kMs).back();
    ASSERT_EQ(line.mark_index, 77) << delay;
    EXPECT_EQ(line.bytes[77], '*') << delay;
    EXPECT_EQ(line.anchor_index, 78) << delay;
    EXPECT_EQ(line.bytes.substr(78), "\r\n") << delay;
    EXPECT_EQ(line.mark_fields, FormatTimeCodeFields(second)) << delay;
    EXPECT_EQ(line.not_before + kPace * 78, second * kSecond + delay) << delay;
  }
}

TEST(ServiceKindTest, ByName) {
  EXPECT_EQ(ServiceKindByName("design"), ServiceKind::kDesign);
  EXPECT_EQ(ServiceKindByName("acts"), ServiceKind::kActs);
  EXPECT_EQ(ServiceKindByName("european"), ServiceKind::kEuropean);
  EXPECT_FALSE(ServiceKindByName("ACTS"));
  for (ServiceKind k : {ServiceKind::kDesign, ServiceKind::kActs, ServiceKind::kEuropean}) {
    EXPECT_EQ(ServiceKindByName(ServiceKindName(k)), k);
  }
}

}  // namespace
}  // namespace modemsim
