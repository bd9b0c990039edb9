#include "app/service_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telclock {
namespace {

// An ACTS line of the given fields, the rest as the service sends it.
std::string Acts(const char* mjd, const char* date, const char* time, char leap = '0',
                 char mark = '*', const char* dut1 = "+.1", const char* advance = "045.0") {
  return std::string(mjd) + " " + date + " " + time + " 00 " + leap + " " + dut1 + " " + advance +
         " UTC(NIST) " + mark + "\r";
}

// A European line: the local date and time (`hour_mark` between hour and
// minute), the UTC year to minute, MJD, DUT1, leap notice and delay; the
// calendar fields and the text as the service sends them.
std::string European(const char* local_date, const char* local_time, char hour_mark,
                     const char* utc, const char* mjd, const char* leap = "000",
                     char mark = '*', const char* dut1 = "+4", const char* delay = "050") {
  std::string time = local_time;  // "HH:MM:SS"
  time[2] = hour_mark;
  return std::string(local_date) + " " + time + " MEZ  104023032602" + utc + mjd + dut1 + leap +
         delay + "0" + std::string(14, ' ') + mark + "\r";
}

TEST(ServiceLineTest, TheExampleLinesAreTheirForms) {
  // The services' own examples, column for column.
  const std::string acts = "61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r";
  const std::string european =
      "1995-01-23 20:58:51 MEZ  10402303260219950123195849740+40000500              *\r";
  EXPECT_EQ(acts, Acts("61408", "27-01-03", "09:16:56"));
  EXPECT_EQ(european, European("1995-01-23", "20:58:51", ':', "199501231958", "49740"));

  const ServiceLine a = ReadServiceLine(acts, std::nullopt);
  EXPECT_EQ(a.form, LineForm::kActs);
  EXPECT_FALSE(a.refusal);
  EXPECT_EQ(a.time_code, "61408 003 091656 UTC");
  EXPECT_EQ(ServiceLineWords(a), "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s");

  // The UTC fields, never the local ones: 19:58 UTC, the line's second.
  const ServiceLine e = ReadServiceLine(european, std::nullopt);
  EXPECT_EQ(e.form, LineForm::kEuropean);
  EXPECT_FALSE(e.refusal);
  EXPECT_EQ(e.time_code, "49740 023 195851 UTC");
  EXPECT_EQ(ServiceLineWords(e), "European code, mark *, delay 50 ms, DUT1 +0.4 s");
}

TEST(ServiceLineTest, TheUtcFieldsBecomeTheTimeCodeOfTheirSecond) {
  static const struct {
    std::string line;
    const char* time_code;
  } cases[] = {
      // The text's last line is the service's: noise and a line without a
      // mark before it are not.
      {"x\xff\r61405 zz\r" + Acts("61405", "26-12-31", "23:59:59"), "61405 365 235959 UTC"},
      // Noise before a good line on the same line: the line is its tail.
      {"\x93q#" + Acts("61405", "26-12-31", "23:59:59"), "61405 365 235959 UTC"},
      {"61396 356 1726" + European("2028-02-29", "13:00:00", ':', "202802291200", "61830"),
       "61830 060 120000 UTC"},
      // ACTS: the MJD gives the century of the two-digit year.
      {Acts("61405", "26-12-31", "23:59:59"), "61405 365 235959 UTC"},
      {Acts("61406", "27-01-01", "00:00:00"), "61406 001 000000 UTC"},
      {Acts("61830", "28-02-29", "12:00:00"), "61830 060 120000 UTC"},
      {Acts("61831", "28-03-01", "00:00:01"), "61831 061 000001 UTC"},
      {Acts("88068", "99-12-31", "23:00:00"), "88068 365 230000 UTC"},
      {Acts("88069", "00-01-01", "01:02:03"), "88069 001 010203 UTC"},
      {Acts("61408", "27-01-03", "09:16:56", '0', '#', "-.3", "031.4"), "61408 003 091656 UTC"},
      // Beyond the day number's 16 bits: converted, and the conversion
      // refuses it as too large (error 6).
      {Acts("99999", "32-08-31", "10:00:00"), "99999 244 100000 UTC"},
      // European: the UTC year to minute and the line's second.
      {European("2027-01-01", "00:59:59", ':', "202612312359", "61405"), "61405 365 235959 UTC"},
      {European("2028-02-29", "13:00:00", ':', "202802291200", "61830"), "61830 060 120000 UTC"},
      // The hour repeated when summer time ends (25 October 2026): the same
      // local 02:30:10 twice, an hour of UTC apart.
      {European("2026-10-25", "02:30:10", 'A', "202610250030", "61338"), "61338 298 003010 UTC"},
      {European("2026-10-25", "02:30:10", 'B', "202610250130", "61338"), "61338 298 013010 UTC"},
  };
  for (const auto& c : cases) {
    const ServiceLine line = ReadServiceLine(c.line, std::nullopt);
    EXPECT_FALSE(line.refusal) << c.line << ": " << line.refusal.value_or("");
    EXPECT_EQ(line.time_code, c.time_code) << c.line;
  }
  EXPECT_EQ(ReadServiceLine(European("2026-10-25", "02:30:10", 'A', "202610250030", "61338"),
                            std::nullopt)
                .repeated_hour,
            'A');
}

TEST(ServiceLineTest, RefusesGarbledLinesAndDatesThatDisagreeWithTheirMjd) {
  std::string garbled_acts = Acts("61408", "27-01-03", "09:16:56");
  garbled_acts[17] = ';';
  std::string garbled_european = European("1995-01-23", "20:58:51", ':', "199501231958", "49740");
  garbled_european[45] = 'x';
  static const struct {
    std::string line;
    LineForm form;
    const char* refusal;
  } cases[] = {
      {Acts("61408", "27-01-04", "09:16:56"), LineForm::kActs,
       "the date 27-01-04 disagrees with its MJD 61408"},
      {Acts("61408", "26-01-03", "09:16:56"), LineForm::kActs,
       "the date 26-01-03 disagrees with its MJD 61408"},
      {Acts("61408", "27-13-03", "09:16:56"), LineForm::kActs,
       "the date 27-13-03 disagrees with its MJD 61408"},
      {Acts("61408", "27-01-03", "24:00:00"), LineForm::kActs,
       "the time 24:00:00 is not a time of day"},
      {Acts("61408", "27-01-03", "09:60:00"), LineForm::kActs,
       "the time 09:60:00 is not a time of day"},
      {Acts("61586", "27-06-30", "23:59:60", '1'), LineForm::kActs,
       "the line names the leap second 23:59:60, which the clock cannot be set to"},
      {Acts("61408", "27-01-03", "09:16:56", '3'), LineForm::kActs,
       "the line is not of the ACTS form"},
      {garbled_acts, LineForm::kActs, "the line is not of the ACTS form"},
      {European("1995-01-23", "20:58:51", ':', "199501241958", "49740"), LineForm::kEuropean,
       "the date 1995-01-24 disagrees with its MJD 49740"},
      {European("2027-07-01", "01:59:60", ':', "202706302359", "61586", "+06"),
       LineForm::kEuropean,
       "the line names the leap second 23:59:60, which the clock cannot be set to"},
      {European("1995-01-23", "20:58:51", 'C', "199501231958", "49740"), LineForm::kEuropean,
       "the line is not of the European code's form"},
      {garbled_european, LineForm::kEuropean, "the line is not of the European code's form"},
      // Only ACTS and the European code carry `#`.
      {"61408 003 091656 UTC #\r", LineForm::kDesign, "the line is of no known form"},
  };
  for (const auto& c : cases) {
    const ServiceLine line = ReadServiceLine(c.line, std::nullopt);
    EXPECT_EQ(line.form, c.form) << c.line;
    EXPECT_EQ(line.refusal.value_or("(none)"), c.refusal) << c.line;
    EXPECT_EQ(line.time_code, "") << c.line;
  }
}

TEST(ServiceLineTest, OtherLinesGoToTheConversionAsTheyCame) {
  static const char* const kLines[] = {
      "61408 003 091656 UTC *\r",        // one line
      "61408 003 091656 UTC\r*\r",       // the time code on its line, the mark on the next
      "61396\xff" "356\xb0" "172601\xdb\x80*\r",  // bytes 80h-FFh where the blanks were
      "*\r",
      "garbled, of no form *\r",
      // An ACTS line after a line of no form is still ACTS (below); one
      // character short of each of the other forms is not.
      "1408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r",
      "995-01-23 20:58:51 MEZ  10402303260219950123195849740+40000500              *\r",
      // A garbled ACTS line behind noise is no ACTS line.
      "xx61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST)x*\r",
  };
  for (const char* text : kLines) {
    const ServiceLine line = ReadServiceLine(text, std::nullopt);
    EXPECT_EQ(line.form, LineForm::kDesign) << text;
    EXPECT_FALSE(line.refusal) << text;
    EXPECT_EQ(line.time_code, text);
    EXPECT_EQ(ServiceLineWords(line), "");
  }
}

// What a mark wait sees as the line so far, its last character just taken.
TEST(ServiceLineTest, TheShapeOfALineSoFar) {
  std::string acts = Acts("61408", "27-01-03", "09:16:56", '0', '#');
  acts.pop_back();  // the CR is not there yet
  std::string european =
      European("1995-01-23", "20:58:51", ':', "199501231958", "49740", "000", '#');
  european.pop_back();
  std::string garbled = acts;
  garbled[3] = 'x';
  static const struct {
    std::string line;
    LineForm form;
  } cases[] = {
      {acts, LineForm::kActs},
      {garbled, LineForm::kActs},  // its length: read as ACTS, and refused
      {"\xb0q" + acts, LineForm::kActs},
      {"\xb0q" + garbled, LineForm::kDesign},
      {european, LineForm::kEuropean},
      {"61396 356 1726" + european, LineForm::kEuropean},
      {"61408 003 091656 UTC #", LineForm::kDesign},
      {acts.substr(0, 49), LineForm::kDesign},
      {"#", LineForm::kDesign},
  };
  for (const auto& c : cases) EXPECT_EQ(FormOfShape(c.line), c.form) << c.line;
}

TEST(ServiceLineTest, ANamedFormIsTheOnlyOneTaken) {
  const std::string acts = Acts("61408", "27-01-03", "09:16:56");
  const std::string design = "61408 003 091656 UTC *\r";
  static const struct {
    std::string line;
    LineForm forced;
    const char* time_code;  // "" where refused
  } cases[] = {
      {acts, LineForm::kActs, "61408 003 091656 UTC"},
      {acts, LineForm::kDesign, acts.c_str()},
      {acts, LineForm::kEuropean, ""},
      {design, LineForm::kActs, ""},
      {design, LineForm::kEuropean, ""},
      {design, LineForm::kDesign, design.c_str()},
  };
  for (const auto& c : cases) {
    const ServiceLine line = ReadServiceLine(c.line, c.forced);
    EXPECT_EQ(line.form, c.forced) << c.line;
    EXPECT_EQ(line.time_code, c.time_code) << c.line;
    EXPECT_EQ(line.refusal.has_value(), *c.time_code == '\0') << c.line;
  }
}

TEST(ServiceLineTest, LeapNoticesAndTheMarkGoIntoTheWords) {
  static const struct {
    std::string line;
    const char* words;
  } cases[] = {
      {Acts("61586", "27-06-30", "12:00:00", '1', '#', "-.3", "031.4"),
       "ACTS, mark #, advance 31.4 ms, DUT1 -0.3 s, leap second added at the end of this month"},
      {Acts("61586", "27-06-30", "12:00:00", '2'),
       "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s, leap second dropped at the end of this month"},
      {European("2027-06-30", "14:00:00", ':', "202706301200", "61586", "+06", '#', "-2", "012"),
       "European code, mark #, delay 12 ms, DUT1 -0.2 s, leap second added at the end of this "
       "month"},
      {European("2027-06-30", "14:00:00", ':', "202706301200", "61586", "-12"),
       "European code, mark *, delay 50 ms, DUT1 +0.4 s, leap second dropped at the end of month "
       "12"},
      {European("2026-10-25", "02:30:10", 'B', "202610250130", "61338"),
       "European code, mark *, delay 50 ms, DUT1 +0.4 s, the second of the repeated hour"},
  };
  for (const auto& c : cases) {
    const ServiceLine line = ReadServiceLine(c.line, std::nullopt);
    EXPECT_FALSE(line.refusal) << c.line;
    EXPECT_EQ(ServiceLineWords(line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace telclock
