/*
 * Checks the way from a program's arguments to its options and settings. Lists of arguments are
 * turned into an argv like main's, read by the code under test, and the result is compared with
 * the row of a table. The tail, help and settings tests go through CommandTail, so the long
 * options are already taken out and a-z upper-cased when a switch is looked up. The option tests
 * look at the CommandLine that ReadCommandLine returns, and the delay test hands its texts
 * straight to ParseDelay. Failure messages carry the row's arguments or text, since many rows
 * share one assertion.
 */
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
  // Index 0 stands for the program's name, which ReadCommandLine skips by starting at 1. The other
  // pointers borrow the text of `args`, which outlives the call.
  std::vector<const char*> argv{"telclock"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // The count takes in the program's name but not the closing null: for {"/c2", "/d-5"} argc is 3
  // while the vector holds 4 pointers.
  return CommandTail(static_cast<int>(args.size()) + 1, argv.data());
}

// Brackets around each argument keep empty ones and blanks visible in a failure message: {"",
// "/c1"} gives "[][/c1]".
std::string Describe(const std::vector<std::string>& args) {
  std::string d;
  for (const std::string& a : args) d += "[" + a + "]";
  return d;
}

// The joining comes first, so skipping, cutting and upper-casing work on the whole text and not
// word by word. {"/c1\r/n2", "/d3"} is joined to "/c1\r/n2 /d3", and the cut drops "/d3" along
// with "/n2". With "-h" the reading stops at that argument: of {"/c1", "-h", "/c3"} just "/c1" has
// become a word by then.
TEST(CommandTailTest, JoinsSkipsLeadingBlanksCutsAndUpperCases) {
  static const struct {
    // A hex escape in a literal runs on as long as hex digits follow. "\xE9z" ends before the "z",
    // but a letter from a to f in its place would become part of the escape.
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
      // The help options are not the usage screen's "?".
      {{"--help"}, ""},
      {{"/c1", "-h", "/c3"}, "/C1"},
      // The long options are taken out: the tail is the design's alone.
      {{"/c2", "--device=/dev/ttyACM0", "/d-5"}, "/C2 /D-5"},
      {{"--device", "/dev/ttyACM0", "/c2"}, "/C2"},
      {{"--exact", "/n5", "--delay", "2.5", "x"}, "/N5 X"},
      {{"/N--5"}, "/N--5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(c.args), c.tail) << Describe(c.args);
  }
  // "--" inside a switch is the switch's value.
  EXPECT_EQ(GetSwitch(Tail({"/N--5", "/D-2"}), "/N"), "--5");
}

// One "?" replaces the whole tail: for {"/C1", "?"} ReadCommandLine reports kUsage and CommandTail
// returns "?", not "/C1 ?". "--help" and "-h" are requests of their own and leave a tail without
// "?", so IsHelpRequest is false for them.
TEST(HelpRequestTest, QuestionMarkAnywhere) {
  static const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"?"}, true},       {{"/C1", "?"}, true}, {{"/N?"}, true},
      {{"--help"}, false}, {{"-h"}, false},      {{}, false},
      {{"/C1 /N5"}, false}, {{"/C1", "--exact"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHelpRequest(Tail(c.args)), c.help) << Describe(c.args);
  }
}

// Builds the same argv as Tail but returns the CommandLine, so that the request, the error and the
// options can be seen. The result holds its texts as std::string and stays valid after this argv
// is gone.
CommandLine Read(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"telclock"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return ReadCommandLine(static_cast<int>(args.size()) + 1, argv.data());
}

// Every argument with a leading "-" is an option, wherever it stands; only the
// known ones let the run go on, and their values reach its options.
TEST(CommandLineTest, OptionsAnywhereAndEveryOtherDashIsAnError) {
  using Request = CommandLine::Request;
  // Nanoseconds in a millisecond, for writing expected delays: "12.125" is 12 * kMs + 125'000,
  // which is 12'125'000 ns.
  constexpr int64_t kMs = 1'000'000;
  static const struct {
    std::vector<std::string> args;
    Request request;
    // Compared in every row, so a row with any other request must have the empty text here.
    const char* error;  // the complaint of a kError, without the program's name
    const char* device;
    bool exact;
    int64_t delay_ns;
    // This field and the three above it are compared in the kRun rows alone.
    std::vector<std::string> words;
  } cases[] = {
      {{}, Request::kRun, "", "", false, 0, {}},
      {{"/C1", "/N--5", "junk"}, Request::kRun, "", "", false, 0, {"/C1", "/N--5", "junk"}},
      {{"--help"}, Request::kHelp, "", "", false, 0, {}},
      {{"/C1", "-h"}, Request::kHelp, "", "", false, 0, {"/C1"}},
      {{"--version"}, Request::kVersion, "", "", false, 0, {}},
      {{"/D-5", "-V"}, Request::kVersion, "", "", false, 0, {"/D-5"}},
      // The first of help, version and errors decides.
      {{"--help", "-x"}, Request::kHelp, "", "", false, 0, {}},
      {{"?", "-x"}, Request::kUsage, "", "", false, 0, {}},
      {{"/C1", "/N?", "--version"}, Request::kUsage, "", "", false, 0, {}},
      {{"--exact", "?", "--delay=x"}, Request::kUsage, "", "", false, 0, {}},
      {{"?", "--help"}, Request::kUsage, "", "", false, 0, {}},
      {{"-h", "?"}, Request::kHelp, "", "", false, 0, {}},
      {{"-x", "?"}, Request::kError, "unknown option '-x'", "", false, 0, {}},
      {{"-V", "?"}, Request::kVersion, "", "", false, 0, {}},
      {{"-x", "--help"}, Request::kError, "unknown option '-x'", "", false, 0, {}},
      {{"-v"}, Request::kError, "unknown option '-v'", "", false, 0, {}},
      {{"-help"}, Request::kError, "unknown option '-help'", "", false, 0, {}},
      {{"/C1", "/D-5", "-x"}, Request::kError, "unknown option '-x'", "", false, 0, {"/C1", "/D-5"}},
      {{"--"}, Request::kError, "unknown option '--'", "", false, 0, {}},
      {{"-"}, Request::kError, "unknown option '-'", "", false, 0, {}},
      {{"/D", "-5"}, Request::kError, "unknown option '-5'", "", false, 0, {"/D"}},
      {{"--VERSION"}, Request::kError, "unknown option '--VERSION'", "", false, 0, {}},
      {{"--help=x"}, Request::kError, "unknown option '--help=x'", "", false, 0, {}},
      {{"--dev=/dev/x"}, Request::kError, "unknown option '--dev=/dev/x'", "", false, 0, {}},
      {{"--devices=/dev/x"}, Request::kError, "unknown option '--devices=/dev/x'", "", false, 0, {}},
      // The quoted argument never carries a control character to stderr.
      {{"--\x1B]0;T\a"}, Request::kError, "unknown option '--\\x1B]0;T\\x07'", "", false, 0, {}},
      {{"--a\nb"}, Request::kError, "unknown option '--a\\x0Ab'", "", false, 0, {}},
      {{"-\xC3\xA9"}, Request::kError, "unknown option '-\\xC3\\xA9'", "", false, 0, {}},
      // An argument that only holds a "-" later is a word.
      {{" --bogus", "/N1-2"}, Request::kRun, "", "", false, 0, {" --bogus", "/N1-2"}},
      // The long options.
      {{"--device=/dev/ttyACM0"}, Request::kRun, "", "/dev/ttyACM0", false, 0, {}},
      {{"/C2", "--device", "/dev/serial/by-id/usb-x", "/D-5"},
       Request::kRun, "", "/dev/serial/by-id/usb-x", false, 0, {"/C2", "/D-5"}},
      {{"--device", "-odd"}, Request::kRun, "", "-odd", false, 0, {}},  // the next argument, whatever it is
      {{"--device=/a", "--device=/b"}, Request::kRun, "", "/b", false, 0, {}},
      {{"--device"}, Request::kError, "option '--device' needs a device path", "", false, 0, {}},
      {{"--device="}, Request::kError, "option '--device' needs a device path", "", false, 0, {}},
      {{"--exact"}, Request::kRun, "", "", true, 0, {}},
      {{"--exact=yes"}, Request::kError, "option '--exact' takes no value", "", false, 0, {}},
      {{"--exact", "--delay=2.5"}, Request::kRun, "", "", true, 2'500'000, {}},
      {{"--delay", "12.125", "/C1"}, Request::kRun, "", "", false, 12 * kMs + 125'000, {"/C1"}},
      {{"--delay=1000"}, Request::kRun, "", "", false, 1'000 * kMs, {}},
      {{"--delay=1001"}, Request::kError,
       "invalid delay '1001' (milliseconds, 0 to 1000, at most 3 decimals)", "", false, 0, {}},
      {{"--delay=-1"}, Request::kError,
       "invalid delay '-1' (milliseconds, 0 to 1000, at most 3 decimals)", "", false, 0, {}},
      {{"--delay=\x1B[2J"}, Request::kError,
       "invalid delay '\\x1B[2J' (milliseconds, 0 to 1000, at most 3 decimals)", "", false, 0, {}},
      {{"--delay"}, Request::kError, "option '--delay' needs a number of milliseconds", "", false, 0, {}},
  };
  for (const auto& c : cases) {
    const CommandLine line = Read(c.args);
    const std::string name = Describe(c.args);
    EXPECT_EQ(line.request, c.request) << name;
    EXPECT_EQ(line.error, c.error) << name;
    // A request that ends the reading early returns what was gathered so far. {"--exact", "?",
    // "--delay=x"} comes back as kUsage with `exact` already true, although its row says false, so
    // the options and words are compared for a run that goes on.
    if (c.request != Request::kRun) continue;
    EXPECT_EQ(line.options.device, c.device) << name;
    EXPECT_EQ(line.options.exact, c.exact) << name;
    EXPECT_EQ(line.options.delay_ns, c.delay_ns) << name;
    EXPECT_EQ(line.words, c.words) << name;
  }
}

// The options of the services, the NTP hand-over, the trace, the modem's
// initialisation and the quiet mode: each value in both forms, its limits,
// every malformed value refused, and the combinations that mean nothing.
TEST(CommandLineTest, WaveOptionsTheirValuesAndRefusals) {
  static const struct {
    std::vector<std::string> args;
    const char* error;  // nullptr: the run goes on with `options`
    // Fields that a row doesn't name keep the defaults of RunOptions, such as 1 sample and SHM
    // unit -1, so a row also checks that its arguments leave the other options alone. Designated
    // initialisers must follow the order of declaration: `.query` before `.samples`,
    // `.chrony_socket` before `.shm_unit`.
    RunOptions options;
  } cases[] = {
      {{}, nullptr, {}},
      {{"--service=design"}, nullptr, {.service = ServiceForm::kDesign}},
      {{"--service", "acts"}, nullptr, {.service = ServiceForm::kActs}},
      {{"--service=european", "/C2"}, nullptr, {.service = ServiceForm::kEuropean}},
      {{"--service=ACTS"}, "invalid service 'ACTS' (design, acts or european)", {}},
      {{"--service="}, "invalid service '' (design, acts or european)", {}},
      {{"--service"}, "option '--service' needs design, acts or european", {}},
      {{"--query"}, nullptr, {.query = true}},
      {{"--query=1"}, "option '--query' takes no value", {}},
      {{"--queryx"}, "unknown option '--queryx'", {}},
      {{"--samples=1"}, nullptr, {.samples = 1}},
      {{"--samples", "30"}, nullptr, {.samples = 30}},
      {{"--samples=007"}, nullptr, {.samples = 7}},
      {{"--samples=0"}, "invalid number of samples '0' (1 to 30)", {}},
      {{"--samples=31"}, "invalid number of samples '31' (1 to 30)", {}},
      {{"--samples=99999999999"}, "invalid number of samples '99999999999' (1 to 30)", {}},
      {{"--samples=+5"}, "invalid number of samples '+5' (1 to 30)", {}},
      {{"--samples=5 "}, "invalid number of samples '5 ' (1 to 30)", {}},
      {{"--samples="}, "invalid number of samples '' (1 to 30)", {}},
      {{"--samples"}, "option '--samples' needs a number of marks", {}},
      {{"--chrony=/run/chrony/chronyd.sock"}, nullptr, {.chrony_socket = "/run/chrony/chronyd.sock"}},
      {{"--chrony", "s"}, nullptr, {.chrony_socket = "s"}},
      {{"--chrony="}, "option '--chrony' needs a socket path", {}},
      {{"--chrony"}, "option '--chrony' needs a socket path", {}},
      {{"--shm=0"}, nullptr, {.shm_unit = 0}},
      {{"--shm", "255"}, nullptr, {.shm_unit = 255}},
      {{"--shm=256"}, "invalid SHM unit '256' (0 to 255)", {}},
      {{"--shm=-1"}, "invalid SHM unit '-1' (0 to 255)", {}},
      {{"--shm=0x1"}, "invalid SHM unit '0x1' (0 to 255)", {}},
      {{"--shm"}, "option '--shm' needs a unit number", {}},
      {{"--chrony=s", "--shm=2"}, nullptr, {.chrony_socket = "s", .shm_unit = 2}},
      {{"--query", "--chrony=s"}, "options '--query' and '--chrony' exclude each other (a query hands nothing on)", {}},
      {{"--shm=1", "--query"}, "options '--query' and '--shm' exclude each other (a query hands nothing on)", {}},
      {{"--query", "--samples=5"}, nullptr, {.query = true, .samples = 5}},
      {{"--trace=/tmp/t"}, nullptr, {.trace_path = "/tmp/t"}},
      {{"--trace", "t.log"}, nullptr, {.trace_path = "t.log"}},
      {{"--trace="}, "option '--trace' needs a file path", {}},
      {{"--trace"}, "option '--trace' needs a file path", {}},
      {{"--init=M0"}, nullptr, {.init_commands = "M0"}},
      {{"--init", "M0 L1 &K0"}, nullptr, {.init_commands = "M0 L1 &K0"}},
      {{"--init= ~"}, nullptr, {.init_commands = " ~"}},
      {{"--init=" + std::string(40, 'S')}, nullptr, {.init_commands = std::string(40, 'S')}},
      {{"--init=" + std::string(41, 'S')},
       "invalid modem commands 'SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS' (printable ASCII, 1 to 40 characters)", {}},
      {{"--init="}, "invalid modem commands '' (printable ASCII, 1 to 40 characters)", {}},
      {{"--init=M0\rATD5"}, "invalid modem commands 'M0\\x0DATD5' (printable ASCII, 1 to 40 characters)", {}},
      {{"--init=M0\x7F"}, "invalid modem commands 'M0\\x7F' (printable ASCII, 1 to 40 characters)", {}},
      {{"--init=\xC3\xA9"}, "invalid modem commands '\\xC3\\xA9' (printable ASCII, 1 to 40 characters)", {}},
      {{"--init"}, "option '--init' needs modem commands", {}},
      {{"--quiet", "/C1"}, nullptr, {.quiet = true}},
      {{"--quiet=no"}, "option '--quiet' takes no value", {}},
      // A help or version request before an error decides, as for the others.
      {{"--help", "--samples=0"}, nullptr, {}},
      {{"--samples=0", "--help"}, "invalid number of samples '0' (1 to 30)", {}},
  };
  for (const auto& c : cases) {
    const CommandLine line = Read(c.args);
    const std::string name = Describe(c.args);
    if (c.error != nullptr) {
      EXPECT_EQ(line.request, CommandLine::Request::kError) << name;
      EXPECT_EQ(line.error, c.error) << name;
      // A refused line may already hold some options: "--query" with "--chrony=s" is refused after
      // the loop, when both have been stored. They are therefore not compared.
      continue;
    }
    EXPECT_NE(line.request, CommandLine::Request::kError) << name << ": " << line.error;
    // A row with a null error may still ask for help: {"--help", "--samples=0"} passes the check
    // above, as the reading ends before the bad value, and has no options to compare.
    if (line.request != CommandLine::Request::kRun) continue;
    const RunOptions& o = line.options;
    // `device`, `exact` and `delay_ns` are compared in the test above; the options here are the
    // remaining ones that arguments can set.
    EXPECT_EQ(o.service, c.options.service) << name;
    EXPECT_EQ(o.query, c.options.query) << name;
    EXPECT_EQ(o.samples, c.options.samples) << name;
    EXPECT_EQ(o.chrony_socket, c.options.chrony_socket) << name;
    // The default is -1 because 0 is a valid unit: "--shm=0" must give 0 and not look like an
    // absent option.
    EXPECT_EQ(o.shm_unit, c.options.shm_unit) << name;
    EXPECT_EQ(o.trace_path, c.options.trace_path) << name;
    EXPECT_EQ(o.init_commands, c.options.init_commands) << name;
    EXPECT_EQ(o.quiet, c.options.quiet) << name;
  }
}

// The decimals are added digit by digit with a falling scale: in "2.5" the 5 counts 100'000 ns,
// which gives 2'000'000 + 500'000. The limit is checked twice. The long row of nines is refused at
// its fourth digit, when 9999 exceeds 1000, long before an overflow. "1000.001" passes that check
// with 1000 and is refused by the final comparison, as 1'000'001'000 ns is above one second.
TEST(CommandLineTest, DelayIsMillisecondsWithUpToThreeDecimals) {
  static const struct {
    const char* text;
    int64_t delay_ns;  // -1: refused
  } cases[] = {
      {"0", 0},           {"5", 5'000'000},        {"007", 7'000'000},
      {"2.5", 2'500'000}, {"0.001", 1'000},        {"999.999", 999'999'000},
      {"1000", 1'000'000'000}, {"1000.000", 1'000'000'000},
      {"1000.001", -1},   {"1001", -1},            {"99999999999999999999", -1},
      {"", -1},           {".5", -1},              {"5.", -1},
      {"0.0001", -1},     {"+5", -1},              {"-5", -1},
      {"5ms", -1},        {"1e3", -1},             {"2,5", -1},
      {" 5", -1},         {"5 ", -1},              {"0x10", -1},
  };
  // The quotes make the empty text and those with a leading or trailing blank readable in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseDelay(c.text), c.delay_ns) << "'" << c.text << "'";
}

// GetSwitch takes the first place where the switch stands and ends its value at a blank or "/", so
// "/C2/N123/D-5" reads like three separate words and "/C1 /C2" gives port 1. In "/C /D2" the value
// of "/C" is empty, and an empty value gets the default just as a missing switch does.
TEST(ReadSettingsTest, SwitchesDefaultsPortCheckAndSignRule) {
  // Taken from the code under test, so the rows need not repeat the number that stands in for a
  // missing or empty "/N".
  const std::string dflt(DefaultNumber());
  static const struct {
    // The rows expect two differences between the deliverables: the default port, "1" for
    // kTelclock and "0" for kTelclkfd, and the port check, which kTelclkfd doesn't have, so that
    // "/C3" and "/cx" pass there.
    const Deliverable* deliverable;
    std::vector<std::string> args;
    const char* port;
    const char* number;  // nullptr: the default number
    // The value is cut to three characters first, and one without a sign then keeps two of them
    // behind a "+". "/D123" becomes "123" and then "+12", while "/D-123" is cut to "-12" and stays
    // so. Null in the complaint rows, which end before the comparison.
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
    // A known starting place: the checks below look for the complaint in row 4 and for the cursor
    // in row 5 after it.
    console.MoveTo(4, 1);
    const std::string tail = Tail(c.args);
    if (c.complaint) {
      // The refusal must arrive as a RunEnded exception. If ReadSettings returns instead, the next
      // statement is reached and reports the row as failed.
      try {
        ReadSettings(tail, *c.deliverable, console);
        ADD_FAILURE() << name << ": the run goes on";
      } catch (const RunEnded& end) {
        EXPECT_EQ(end.status, 2) << name << ": a command-line error";
      }
      const std::string complaint = std::string("Illegal COM port: ") + c.port;
      // One character more than the complaint is compared: the blank after it shows that nothing
      // follows the port, as in "Illegal COM port: 3 ".
      EXPECT_EQ(console.RowText(4).substr(0, complaint.size() + 1), complaint + " ") << name;
      // ReadSettings sets color::kLightRed before the first write, so the first cell of the
      // complaint must already have that colour.
      EXPECT_EQ(console.At(4, 1).fg, 12) << name;
      EXPECT_FALSE(console.At(4, 1).blink) << name;
      EXPECT_EQ(console.Row(), 5) << name;
      // No Settings came back from a refused port, and `diff` is null in these rows, so the
      // comparisons below must not be reached.
      continue;
    }
    const Settings s = ReadSettings(tail, *c.deliverable, console);
    EXPECT_EQ(s.port, c.port) << name;
    EXPECT_EQ(s.number, c.number ? c.number : dflt) << name;
    EXPECT_EQ(s.diff, c.diff) << name;
    // An accepted port writes nothing: the row where a complaint would stand is still blank over
    // its full width.
    EXPECT_EQ(console.RowText(4), std::string(kScreenColumns, ' ')) << name << ": wrote";
  }
}

}  // namespace
}  // namespace telclock
