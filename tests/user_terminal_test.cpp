// The programs on the user's own terminal: what the shell showed is kept in
// the scrollback, a terminal too small for the screen is told why, and the
// glyphs follow the locale's character set.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kEnd = 20s;

using ShellContentTest = ProgramTest;

// The shell's earlier output and the typed command line are on the terminal
// when the run starts; afterwards they are in the scrollback, in order, and
// the screen is drawn on blank rows.
TEST_F(ShellContentTest, EarlierOutputAndTheCommandGoToTheScrollback) {
  for (const char* program : {"telclock", "telclkfd"}) {
    std::vector<std::string> earlier(25);
    std::string shown;
    for (int r = 1; r <= 24; ++r) {
      earlier[r - 1] = "output line " + std::to_string(r) + " of an earlier command";
      shown += earlier[r - 1] + "\r\n";
    }
    earlier[24] = std::string("user@host:~$ ") + program + " '?'";
    shown += earlier[24];
    TerminalOptions options = Options();
    options.preshown = shown;
    TerminalRun run(ProgramPath(program), {"?"}, options);
    EXPECT_EQ(run.Wait(kEnd), 0) << program;
    const std::vector<std::string> scrollback = run.Scrollback();
    ASSERT_GE(scrollback.size(), 25u) << program;
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(scrollback[r - 1], earlier[r - 1]) << program << ", row " << r;
    const Screen screen = run.CurrentScreen();
    ExpectHeader(screen, Texts(program), program);
    for (int r = 16; r <= 25; ++r) EXPECT_EQ(screen.Row(r), "") << program << ", row " << r;
    EXPECT_TRUE(TerminalRestored(run)) << program;
  }
}

using SmallTerminalTest = ProgramTest;

// A terminal smaller than 80 by 25 gets line mode and one line on standard
// error that says why, before anything else there; 80 by 25 and more get the
// screen and no such line.
TEST_F(SmallTerminalTest, LineModeSaysWhyOnce) {
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
    int columns;
    int rows;
    const char* reason;  // empty: screen mode
    bool report;         // a report line follows
  } cases[] = {
      {"telclock", {"?"}, 80, 24, "the terminal is 80x24; the screen needs 80x25", false},
      {"telclock", {"/C3"}, 79, 25, "the terminal is 79x25; the screen needs 80x25", true},
      {"telclkfd", {"?"}, 40, 12, "the terminal is 40x12; the screen needs 80x25", false},
      {"telclock", {"/C3"}, 80, 25, "", true},
      {"telclkfd", {"?"}, 132, 50, "", false},
  };
  for (const Case& c : cases) {
    const std::string context =
        std::string(c.program) + " on " + std::to_string(c.columns) + "x" + std::to_string(c.rows);
    TerminalOptions options = Options();
    options.columns = c.columns;
    options.rows = c.rows;
    TerminalRun run(ProgramPath(c.program), c.args, options);
    run.Wait(kEnd);
    const std::string errors = run.Errors();
    const std::string reason_line = std::string(c.program) + ": " + c.reason + "\n";
    if (*c.reason != '\0') {
      EXPECT_EQ(errors.rfind(reason_line, 0), 0u) << context << ":\n" << errors;
      EXPECT_EQ(errors.find(c.reason, reason_line.size()), std::string::npos)
          << context << ": said twice\n" << errors;
      EXPECT_EQ(run.RawOutput().find("\x1b[1;24r"), std::string::npos) << context;
    } else {
      EXPECT_EQ(errors.find("the screen needs"), std::string::npos) << context << ":\n" << errors;
      EXPECT_NE(run.RawOutput().find("\x1b[1;24r"), std::string::npos) << context;
    }
    const std::string rest = *c.reason != '\0' && errors.rfind(reason_line, 0) == 0
                                 ? errors.substr(reason_line.size())
                                 : errors;
    EXPECT_EQ(rest.empty(), !c.report) << context << ":\n" << errors;
  }
}

using LocaleTest = ProgramTest;

// The box-drawing separator and every other glyph follow the character set
// of the locale the program runs in: UTF-8, or the nearest ASCII and no byte
// outside it, on the screen and in line mode alike.
TEST_F(LocaleTest, GlyphsFollowTheCharacterSet) {
  static const struct Case {
    const char* name;
    Environment locale;
    bool utf8;
  } cases[] = {
      {"LC_ALL=C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, true},
      {"LC_ALL=C", {{"LC_ALL", "C"}}, false},
      {"LANG=C.UTF-8", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, true},
      {"LC_CTYPE=POSIX", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}, {"LC_CTYPE", "POSIX"}}, false},
      {"no locale at all", {{"LC_ALL", ""}}, false},
  };
  const std::string ascii_separator(80, '-');
  for (const Case& c : cases) {
    TerminalOptions options = Options();
    options.env.insert(options.env.end(), c.locale.begin(), c.locale.end());
    TerminalRun run(ProgramPath("telclock"), {"?"}, options);
    EXPECT_EQ(run.Wait(kEnd), 0) << c.name;
    const Screen screen = run.CurrentScreen();
    EXPECT_EQ(screen.Row(2), c.utf8 ? Separator() : ascii_separator) << c.name << "\n"
                                                                     << screen.Dump();
    EXPECT_EQ(screen.At(2, 1).fg, 14) << c.name;
    const std::string raw = run.RawOutput();
    const bool all_ascii =
        std::all_of(raw.begin(), raw.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    EXPECT_EQ(all_ascii, !c.utf8) << c.name;

    Environment env = Env();
    env.insert(env.end(), c.locale.begin(), c.locale.end());
    PipeRun lines(ProgramPath("telclock"), {"?"}, env);
    EXPECT_EQ(lines.Wait(kEnd), 0) << c.name << ", line mode";
    const std::string out = lines.Output();
    EXPECT_NE(out.find((c.utf8 ? Separator() : ascii_separator) + "\n"), std::string::npos)
        << c.name << ", line mode:\n" << out;
    EXPECT_EQ(std::all_of(out.begin(), out.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }),
              !c.utf8)
        << c.name << ", line mode";
  }
}

}  // namespace
}  // namespace telclock::e2e
