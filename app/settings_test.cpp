#include "app/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"

namespace telclock {
namespace {

// The command tail of a program started with these arguments.
std::string Tail(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"telclock"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return CommandTail(static_cast<int>(args.size()) + 1, argv.data());
}

std::string Describe(const std::vector<std::string>& args) {
  std::string d;
  for (const std::string& a : args) d += "[" + a + "]";
  return d;
}

TEST(CommandTailTest, JoinsSkipsLeadingBlanksCutsAndUpperCases) {
  static const struct {
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"   "}, ""},
      {{"/c2", "/n123", "/d-5"}, "/C2 /N123 /D-5"},
      {{"  /c1"}, "/C1"},
      {{"/d-5  "}, "/D-5  "},           // trailing blanks stay
      {{"/n1\t2"}, "/N1\t2"},           // tabs stay
      {{"/c1\r/n2", "/d3"}, "/C1"},     // cut at the carriage return
      {{"/na\xE9z"}, "/NA\xE9Z"},       // only a-z change
      {{"", "/c1"}, "/C1"},             // an empty argument still gives its blank
      {{"--help"}, "?"},
      {{"-h", "/c3"}, "?"},
      {{"/c1", "--help"}, "/C1 --HELP"},  // only a first argument asks for help
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(c.args), c.tail) << Describe(c.args);
  }
}

TEST(HelpRequestTest, QuestionMarkAnywhereOrHelpOptionFirst) {
  static const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"?"}, true},       {{"/C1", "?"}, true}, {{"/N?"}, true},
      {{"--help"}, true},  {{"-h"}, true},       {{}, false},
      {{"/C1 /N5"}, false}, {{"/c1", "-h"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHelpRequest(Tail(c.args)), c.help) << Describe(c.args);
  }
}

TEST(LeadingOptionTest, OnlyAFirstArgumentIsAnOption) {
  static const struct {
    std::vector<std::string> args;
    LeadingOption option;
  } cases[] = {
      {{}, LeadingOption::kNone},
      {{"--help"}, LeadingOption::kHelp},
      {{"-h", "/C1"}, LeadingOption::kHelp},
      {{"--version"}, LeadingOption::kVersion},
      {{"-V"}, LeadingOption::kVersion},
      {{"-v"}, LeadingOption::kNone},  // a tail of its own, as designed
      {{"--bogus"}, LeadingOption::kUnknown},
      {{"--"}, LeadingOption::kUnknown},
      {{"--VERSION"}, LeadingOption::kUnknown},
      {{"--help=x"}, LeadingOption::kUnknown},
      {{"/N--5"}, LeadingOption::kNone},
      {{"/C1", "--bogus"}, LeadingOption::kNone},
      {{"/C1", "--version"}, LeadingOption::kNone},
      {{" --bogus"}, LeadingOption::kNone},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"telclock"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(ReadLeadingOption(static_cast<int>(c.args.size()) + 1, argv.data()), c.option)
        << Describe(c.args);
  }
  // What follows the first argument keeps its designed meaning.
  EXPECT_EQ(Tail({"/N--5"}), "/N--5");
  EXPECT_EQ(GetSwitch(Tail({"/N--5", "/D-2"}), "/N"), "--5");
}

TEST(ReadSettingsTest, SwitchesDefaultsPortCheckAndSignRule) {
  const std::string dflt(DefaultNumber());
  static const struct {
    const Deliverable* deliverable;
    std::vector<std::string> args;
    const char* port;
    const char* number;  // nullptr: the default number
    const char* diff;
    bool complaint;      // telclock refuses the port and ends the run
  } cases[] = {
      {&kTelclock, {}, "1", nullptr, "+0", false},
      {&kTelclkfd, {}, "0", nullptr, "+0", false},
      {&kTelclock, {"/C2", "/N123", "/D-5"}, "2", "123", "-5", false},
      {&kTelclock, {"/C2/N123/D-5"}, "2", "123", "-5", false},
      {&kTelclock, {"/D-5", "/N123", "/C2"}, "2", "123", "-5", false},
      {&kTelclock, {"/c2", "/d-5"}, "2", nullptr, "-5", false},
      {&kTelclock, {"/C12"}, "1", nullptr, "+0", false},
      {&kTelclock, {"/C1", "/C2"}, "1", nullptr, "+0", false},
      {&kTelclock, {"/C", "/D2"}, "1", nullptr, "+2", false},
      {&kTelclkfd, {"/C", "/N"}, "0", nullptr, "+0", false},
      {&kTelclock, {"/N555", "1234"}, "1", "555", "+0", false},
      {&kTelclock, {"/D-5  "}, "1", nullptr, "-5", false},
      {&kTelclock, {"/D"}, "1", nullptr, "+0", false},
      {&kTelclock, {"/D+"}, "1", nullptr, "+", false},
      {&kTelclock, {"/D5"}, "1", nullptr, "+5", false},
      {&kTelclock, {"/D10"}, "1", nullptr, "+10", false},
      {&kTelclock, {"/D123"}, "1", nullptr, "+12", false},
      {&kTelclock, {"/D-123"}, "1", nullptr, "-12", false},
      {&kTelclock, {"/D-10"}, "1", nullptr, "-10", false},
      {&kTelclock, {"/D+4"}, "1", nullptr, "+4", false},
      {&kTelclock, {"/DX"}, "1", nullptr, "+X", false},  // not read as a number here
      {&kTelclock, {"junk", "/X9", "/N12"}, "1", "12", "+0", false},
      {&kTelclock, {"/C3"}, "3", nullptr, nullptr, true},
      {&kTelclock, {"/cx"}, "X", nullptr, nullptr, true},
      {&kTelclock, {"/C0"}, "0", nullptr, nullptr, true},
      {&kTelclkfd, {"/C3"}, "3", nullptr, "+0", false},
      {&kTelclkfd, {"/cx", "/d-1"}, "X", nullptr, "-1", false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.deliverable->program) + " " + Describe(c.args);
    Console console;
    console.MoveTo(4, 1);
    const std::string tail = Tail(c.args);
    if (c.complaint) {
      try {
        ReadSettings(tail, *c.deliverable, console);
        ADD_FAILURE() << name << ": the run goes on";
      } catch (const RunEnded& end) {
        EXPECT_EQ(end.status, 2) << name << ": a command-line error";
      }
      const std::string complaint = std::string("Illegal COM port: ") + c.port;
      EXPECT_EQ(console.RowText(4).substr(0, complaint.size() + 1), complaint + " ") << name;
      EXPECT_EQ(console.At(4, 1).fg, 12) << name;
      EXPECT_FALSE(console.At(4, 1).blink) << name;
      EXPECT_EQ(console.Row(), 5) << name;
      continue;
    }
    const Settings s = ReadSettings(tail, *c.deliverable, console);
    EXPECT_EQ(s.port, c.port) << name;
    EXPECT_EQ(s.number, c.number ? c.number : dflt) << name;
    EXPECT_EQ(s.diff, c.diff) << name;
    EXPECT_EQ(console.RowText(4), std::string(kScreenColumns, ' ')) << name << ": wrote";
  }
}

}  // namespace
}  // namespace telclock
