// Line mode: output to a pipe or a log, or to a terminal smaller than 80 by
// 25. The texts come in the order they are written, one line per line end,
// with no cursor movement; colours only on a terminal without NO_COLOR.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kEnd = 20s;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first control character other than a line feed, or -1.
int FirstControl(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\n') || c == 127) return c;
  }
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Stripped {
  std::string text;   // without the SGR sequences and the terminal's CR of CR LF
  bool saw_sgr = false;
  std::string other;  // the first escape sequence that is not SGR
};

Stripped StripSgr(const std::string& raw) {
  Stripped s;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (raw[i] != '\x1b') {
      s.text += raw[i];
      continue;
    }
    size_t end = i + 1;
    bool csi = end < raw.size() && raw[end] == '[';
    if (csi) {
      ++end;
      while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';')) ++end;
    }
    if (csi && end < raw.size() && raw[end] == 'm') {
      s.saw_sgr = true;
    } else if (s.other.empty()) {
      s.other = raw.substr(i, std::min<size_t>(end - i + 1, 12));
    }
    i = end;
  }
  return s;
}

// The usage text, line by line: rows 1 to 15 of the screen.
std::vector<std::string> UsageLines(const ProgramTexts& texts, const std::string& title) {
  std::vector<std::string> lines = {title, Separator(), ""};
  lines.insert(lines.end(), texts.usage.begin(), texts.usage.end());
  return lines;
}

using LineModeTest = ProgramTest;

TEST_F(LineModeTest, UsageOnAPipeIsPlainLines) {
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {{"telclock", {"?"}},
               {"telclkfd", {"/C1", "?"}},
               // A "?" before a faulty or a version argument decides.
               {"telclock", {"?", "-x"}},
               {"telclkfd", {"/N?", "-V"}}};
  for (const Case& c : cases) {
    PipeRun run(ProgramPath(c.program), c.args, Env());
    EXPECT_EQ(run.Wait(kEnd), 0) << c.program;
    std::string out = run.Output();
    EXPECT_EQ(FirstControl(out), -1) << c.program << ":\n" << out;
    std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty()) << c.program;
    EXPECT_EQ(lines[0].rfind(std::string(Texts(c.program).title_left) + " ", 0), 0u) << lines[0];
    EXPECT_EQ(lines, UsageLines(Texts(c.program), lines[0])) << c.program << ":\n" << out;
    EXPECT_EQ(out.back(), '\n') << c.program;
    EXPECT_EQ(run.Errors(), "") << c.program;
    EXPECT_EQ(line_.Opens(), 0) << c.program;
  }
}

// The header and summary arrive in order, and nothing written before the
// run is stopped is lost.
TEST_F(LineModeTest, SummaryOnAPipeIsInOrderAndKeptWhenStopped) {
  const std::string sep = Separator();
  const std::string dflt = TELCLOCK_DEFAULT_NUMBER;
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> texts;  // the non-empty lines, in order
  } cases[] = {
      {"telclock", {"/N123", "/D5"},
       {sep, " Using COM port: COM1", " Dialing number: 123", "Time difference: +5 hours", sep}},
      {"telclkfd", {"/C3", "/D-5"},
       {sep, "Using FOSSIL port: 3", "   Dialing number: " + dflt, "  Time difference: -5 hours", sep}},
  };
  for (const Case& c : cases) {
    PipeRun run(ProgramPath(c.program), c.args, Env());
    run.WaitUntilOutput([&](const std::string& out) { return Count(out, sep) >= 2; }, kEnd);
    run.Signal(SIGTERM);
    int status = run.Wait(kEnd);
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << c.program << ": status " << status;

    std::string out = run.Output();
    EXPECT_EQ(FirstControl(out), -1) << c.program << ":\n" << out;
    std::vector<std::string> lines = Lines(out);
    std::erase(lines, "");
    ASSERT_GE(lines.size(), c.texts.size() + 1) << c.program << ":\n" << out;
    EXPECT_EQ(lines[0].rfind(std::string(Texts(c.program).title_left) + " ", 0), 0u) << lines[0];
    std::vector<std::string> summary(lines.begin() + 1, lines.begin() + 1 + c.texts.size());
    EXPECT_EQ(summary, c.texts) << c.program << ":\n" << out;
  }
}

// A terminal too small for the screen gets line mode too: colour as SGR at
// most, never a cursor movement or a scrolling region.
TEST_F(LineModeTest, SmallTerminalGetsLines) {
  static const struct Case {
    int rows;
    int columns;
    bool no_color;
  } cases[] = {{24, 80, false}, {25, 79, false}, {24, 80, true}};
  for (const Case& c : cases) {
    std::string context = std::to_string(c.columns) + "x" + std::to_string(c.rows) +
                          (c.no_color ? " NO_COLOR" : "");
    TerminalOptions options = Options();
    options.preshown.clear();
    options.rows = c.rows;
    options.columns = c.columns;
    if (c.no_color) options.env.emplace_back("NO_COLOR", "1");
    TerminalRun run(ProgramPath("telclock"), {"?"}, options);
    EXPECT_EQ(run.Wait(kEnd), 0) << context;

    std::string raw = run.RawOutput();
    Stripped stripped = StripSgr(raw);
    EXPECT_EQ(stripped.other, "") << context << ": escape sequence other than SGR";
    if (c.no_color) {
      EXPECT_FALSE(stripped.saw_sgr) << context << ": colour despite NO_COLOR";
    }
    std::string text = stripped.text;
    EXPECT_EQ(FirstControl(text), -1) << context;
    std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty()) << context;
    EXPECT_EQ(lines, UsageLines(Texts("telclock"), lines[0])) << context << ":\n" << text;
    EXPECT_TRUE(TerminalRestored(run)) << context;
  }
}

}  // namespace
}  // namespace telclock::e2e
