/*
 * Checks ParseOptions from both sides: argument lists it must accept, with the values they leave
 * in Options, and lists it must refuse, with the text its message must hold. The accepting test
 * passes one Options object through a chain of parses, so their order matters: later checks rely
 * on earlier calls having set other values. The refusing test walks a table and gives each row a
 * fresh object.
 */
#include "tools/modemsim/options.h"

#include <gtest/gtest.h>

#include "tools/modemsim/calendar.h"

namespace modemsim {
namespace {

TEST(OptionsTest, ReadsEveryOption) {
  Options o;
  std::string error;
  // Mixes both spellings, "--name value" and "--name=value", in one call.
  ASSERT_EQ(ParseOptions({"--link", "/tmp/m", "--scenario", "busy", "--start",
                          "1993-01-01 00:00:00", "--log=/tmp/l", "--cps", "30", "--dial-delay",
                          "0.25"},
                         &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.link, "/tmp/m");
  EXPECT_EQ(o.scenario, Scenario::kBusy);
  EXPECT_EQ(o.start, EpochSecondsFromCivil({1993, 1, 1, 0, 0, 0}));
  EXPECT_EQ(o.log, "/tmp/l");
  EXPECT_EQ(o.cps, 30);
  // The dial delay is given in seconds: 0.25 x 1,000,000,000 = 250,000,000 ns.
  EXPECT_EQ(o.dial_delay_nanos, 250'000'000);
  EXPECT_EQ(o.format, LineFormat::kOneLine);
  ASSERT_EQ(ParseOptions({"--link", "/tmp/m", "--format", "two-line"}, &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.format, LineFormat::kTwoLine);
  // The parse before this left kTwoLine in o, so a leftover value cannot pass for the one asked
  // for here.
  ASSERT_EQ(ParseOptions({"--format=one-line", "--link", "/tmp/m"}, &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.format, LineFormat::kOneLine);
  ASSERT_EQ(ParseOptions({"--link", "/tmp/m", "--service", "acts", "--line-delay=30.5", "--leap"},
                         &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.service, ServiceKind::kActs);
  // Unlike the dial delay, this one is given in milliseconds: 30.5 x 1,000,000 = 30,500,000 ns.
  EXPECT_EQ(o.line_delay_nanos, 30'500'000);
  EXPECT_TRUE(o.leap);

  // Earlier parses set the scenario, service, line delay, leap and start, so this holds only if
  // ParseOptions puts defaults back instead of keeping what o held.
  ASSERT_EQ(ParseOptions({"--link", "/tmp/m"}, &o, &error), ParseResult::kRun);
  EXPECT_EQ(o.scenario, Scenario::kNormal);
  EXPECT_EQ(o.service, ServiceKind::kDesign);
  EXPECT_EQ(o.line_delay_nanos, 0);
  EXPECT_FALSE(o.leap);
  EXPECT_FALSE(o.start.has_value());
  // The default pace is 120 characters a second: 1,000,000,000 / 120, fraction dropped.
  EXPECT_EQ(IntervalNanos(o.cps), 8'333'333);
  ASSERT_EQ(ParseOptions({"--no-pace", "--link", "/tmp/m"}, &o, &error), ParseResult::kRun);
  EXPECT_EQ(IntervalNanos(o.cps), 0);
  EXPECT_EQ(ParseOptions({"--link", "/tmp/m", "-h"}, &o, &error), ParseResult::kHelp);
  // --version needs no --link, as --help does not.
  EXPECT_EQ(ParseOptions({"--version"}, &o, &error), ParseResult::kVersion);
  EXPECT_EQ(ParseOptions({"-V"}, &o, &error), ParseResult::kVersion);
}

// Some rows join options that are valid alone, such as --cps with --no-pace. --leap is refused
// both with design named and with no service given, since design is the default.
TEST(OptionsTest, RefusesBadArgumentsByName) {
  static const struct {
    std::vector<std::string> args;
    const char* named;  // what the message must mention
  } cases[] = {
      {{}, "--link"},
      {{"--link"}, "--link"},
      {{"--link", ""}, "--link"},
      {{"--link", "/tmp/m", "--scenario", "nope"}, "nope"},
      {{"--link", "/tmp/m", "--start", "1993-02-29 00:00:00"}, "1993-02-29"},
      {{"--link", "/tmp/m", "--cps", "0"}, "--cps"},
      {{"--link", "/tmp/m", "--cps", "12x"}, "12x"},
      {{"--link", "/tmp/m", "--cps", "-5"}, "-5"},
      {{"--link", "/tmp/m", "--cps", "30", "--no-pace"}, "--no-pace"},
      {{"--link", "/tmp/m", "--dial-delay", "soon"}, "soon"},
      {{"--link", "/tmp/m", "--dial-delay", "-1"}, "-1"},
      {{"--link", "/tmp/m", "--verbose"}, "--verbose"},
      {{"--link", "/tmp/m", "extra"}, "extra"},
      {{"--link", "/tmp/m", "--log"}, "--log"},
      {{"--link", "/tmp/m", "--format", "split"}, "split"},
      {{"--link", "/tmp/m", "--format"}, "--format"},
      {{"--link", "/tmp/m", "-v"}, "-v"},
      {{"--link", "/tmp/m", "--service", "nist"}, "nist"},
      {{"--link", "/tmp/m", "--line-delay", "1000.5"}, "1000.5"},
      {{"--link", "/tmp/m", "--line-delay", "-3"}, "-3"},
      {{"--link", "/tmp/m", "--leap=yes"}, "--leap"},
      // What the service's lines cannot show.
      {{"--link", "/tmp/m", "--service", "acts", "--format", "two-line"}, "two-line"},
      {{"--link", "/tmp/m", "--scenario", "no-mark", "--service=european"}, "no-mark"},
      {{"--link", "/tmp/m", "--service", "acts", "--scenario", "high-bytes"}, "high-bytes"},
      {{"--link", "/tmp/m", "--leap"}, "--leap"},
      {{"--link", "/tmp/m", "--service", "design", "--leap"}, "--leap"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so an earlier row's message cannot satisfy the search below.
    Options o;
    std::string error;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseOptions(c.args, &o, &error), ParseResult::kError) << joined;
    // A plain substring search: a new row needs text that the message would not contain anyway.
    EXPECT_NE(error.find(c.named), std::string::npos) << joined << "-> " << error;
  }
}

}  // namespace
}  // namespace modemsim
