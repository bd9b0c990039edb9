/*
 * Checks the help text from both sides: what it must mention, and whether the command line accepts
 * the options it lists. Two of the tests build the text for both deliverables, and the last builds
 * it for kTelclock alone. The first splits it into lines to check width, characters and entries,
 * the second cuts out one paragraph, and the third collects option names from the layout and feeds
 * them to ReadCommandLine. They match indents and literal phrases, so a change of layout or
 * wording in the help can fail them.
 */
#include "app/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/deliverable.h"
#include "app/settings.h"

namespace telclock {
namespace {

// Splits at newlines and drops them. A final newline adds no empty line after it, a blank line
// inside the text comes back as an empty string, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // Without this break, npos + 1 would wrap to 0 and the loop would start again from the top
    // without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Every long option the command line takes, with its value's form, each
// switch, the variables, one line a status and the manual page: in plain
// lines that fit an 80-column terminal.
TEST(HelpTextTest, ListsEveryOptionVariableAndStatusInLinesThatFit) {
  static const char* const kOptions[] = {
      "--device=PATH", "--exact",     "--delay=MS",   "--service=FORM", "--query",
      "--samples=N",   "--chrony=PATH", "--shm=UNIT", "--trace=FILE",   "--init=CMDS",
      "--quiet",       "-h, --help",  "-V, --version"};
  static const char* const kEverywhere[] = {
      "/Cport", "/Nnumber", "/Ddiff", "'?'", "TELCLOCK_CLOCK_FILE", "NO_COLOR", "TERM",
      "JOURNAL_STREAM", "LC_ALL, LC_CTYPE, LANG", "1-555-555-0100", "modemsim --link /tmp/modem --background"};
  struct Status {
    const char* status;
    const char* words;  // in its line
  };
  static const struct {
    const Deliverable* deliverable;
    std::vector<Status> statuses;
    const char* manual;
  } cases[] = {
      {&kTelclock,
       {{"0", "the clock was set"}, {"1", "internal"}, {"2", "an illegal COM port"},
        {"10", "no response"}, {"11", "no connection"}, {"12", "no time data"},
        {"5, 6, 7, 68, 69, 70, 75", "error code"}, {"128+N", "signal N"}},
       "man telclock"},
      {&kTelclkfd,
       {{"0", "the clock was set"}, {"1", "internal"}, {"2", "command-line error"},
        {"10", "no response"}, {"11", "no connection"}, {"12", "no time data"},
        {"5, 6, 7, 68, 69, 70, 75", "error code"}, {"68", "FOSSIL port"},
        {"70", "permission"}, {"128+N", "signal N"}},
       "man telclkfd"},
  };
  for (const auto& c : cases) {
    const std::string devices = "  DEVICE_VARIABLE    its device\n";
    const std::string help = HelpText(*c.deliverable, devices);
    const std::string program(c.deliverable->program);
    EXPECT_TRUE(help.ends_with("\n")) << program;
    EXPECT_NE(help.find(devices), std::string::npos) << program << ": the devices' lines";
    const std::vector<std::string> lines = Lines(help);
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), 79u) << program << ": \"" << line << "\"";
      // Only printable ASCII passes, so a tab, an escape sequence or a UTF-8 byte fails. This also
      // makes the byte count above equal to the columns on the screen.
      for (const char ch : line) {
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << program << ": \"" << line << "\"";
      }
    }
    const auto has_line_starting = [&lines](const std::string& opening) {
      for (const std::string& line : lines) {
        if (line.starts_with(opening)) return true;
      }
      return false;
    };
    // An entry opens at either of two indents: two spaces where a short form leads, as in "-h,
    // --help", and six where there is only a long form.
    for (const char* option : kOptions) {
      EXPECT_TRUE(has_line_starting("  " + std::string(option)) ||
                  has_line_starting("      " + std::string(option)))
          << program << ": no line for " << option << "\n" << help;
    }
    for (const char* text : kEverywhere) {
      EXPECT_NE(help.find(text), std::string::npos) << program << ": " << text;
    }
    for (const Status& status : c.statuses) {
      bool found = false;
      for (const std::string& line : lines) {
        // The two spaces after the status keep "1" from matching the lines of "10" or "11". The
        // words must stand on that same line, so a description wrapped before them does not count.
        found = found || (line.starts_with("  " + std::string(status.status) + "  ") &&
                          line.find(status.words) != std::string::npos);
      }
      EXPECT_TRUE(found) << program << ": no line for status " << status.status << "\n" << help;
    }
    EXPECT_NE(help.find(c.manual), std::string::npos) << program;
  }
}

// The note on a privileged copy names everything such a copy sets aside, the
// clock file and the number included: a reader must not expect it to set a
// virtual clock, or to dial the /N given.
TEST(HelpTextTest, ThePrivilegedNoteNamesAllThatIsIgnored) {
  for (const Deliverable* deliverable : {&kTelclock, &kTelclkfd}) {
    const std::string help = HelpText(*deliverable, "");
    const std::size_t from = help.find("With privileges its caller lacks");
    ASSERT_NE(from, std::string::npos) << help;
    // The note ends at the first blank line, or at the end of the text if none follows. Searching
    // it alone keeps the option list elsewhere in the help from satisfying the checks.
    const std::string note = help.substr(from, help.find("\n\n", from) - from);
    for (const char* ignored : {"--device", "--delay", "--init", "--trace", "/N", "device",
                                "clock file"}) {
      EXPECT_NE(note.find(ignored), std::string::npos) << ignored << " in:\n" << note;
    }
  }
}

// The help's options are the command line's: each one it names is taken by
// the parser with a value of its form, and none is unknown.
TEST(HelpTextTest, NamesOnlyOptionsTheCommandLineTakes) {
  const std::string help = HelpText(kTelclock, "");
  std::vector<std::string> named;
  for (std::size_t at = help.find("\n      --"); at != std::string::npos;
       at = help.find("\n      --", at + 1)) {
    // Skips the newline and six spaces, so the name starts at its first dash.
    const std::size_t start = at + 7;
    named.push_back(help.substr(start, help.find(' ', start) - start));
  }
  // Eleven is the number of options in the first test's list without a short form; the floor keeps
  // the loop below from passing on an empty list.
  ASSERT_GE(named.size(), 11u) << help;
  static const struct {
    const char* form;
    const char* value;
  } kValues[] = {{"PATH", "/tmp/x"}, {"MS", "2.5"},  {"FORM", "acts"}, {"N", "3"},
                 {"UNIT", "1"},      {"FILE", "t"},  {"CMDS", "M0"}};
  for (std::string option : named) {
    const std::size_t eq = option.find('=');
    if (eq != std::string::npos) {
      const std::string form = option.substr(eq + 1);
      std::string value;
      for (const auto& v : kValues) {
        if (form == v.form) value = v.value;
      }
      // A value form absent from kValues stops the test here, so a new form in the help needs a
      // row there.
      ASSERT_NE(value, "") << option;
      // Keeps the name and its equals sign and replaces the form: "--delay=MS" becomes
      // "--delay=2.5".
      option = option.substr(0, eq + 1) + value;
    }
    const char* argv[] = {"telclock", option.c_str(), nullptr};
    const CommandLine line = ReadCommandLine(2, argv);
    EXPECT_EQ(line.request, CommandLine::Request::kRun) << option << ": " << line.error;
  }
}

}  // namespace
}  // namespace telclock
