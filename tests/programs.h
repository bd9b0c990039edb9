// What the two programs must show, written out here independently of the
// program's own tables, and the set-up every whole-program test shares.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace telclock::e2e {

// 80 box-drawing horizontal lines (code page 437 character 196).
inline std::string Separator() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "\u2500";
  return s;
}

// The build's default number as the usage text shows it: 1-555-555-0100.
inline std::string GroupedDefaultNumber() {
  std::string n = TELCLOCK_DEFAULT_NUMBER;
  return n.substr(0, 1) + "-" + n.substr(1, 3) + "-" + n.substr(4, 3) + "-" + n.substr(7, 4);
}

struct ProgramTexts {
  const char* name;        // file name of the program
  const char* title_left;  // the title line up to the maker's notice
  std::array<std::string, 12> usage;  // rows 4 to 15
};

inline const ProgramTexts& Texts(std::string_view program) {
  static const ProgramTexts kTelclock = {
      "telclock",
      "TELCLOCK 2.0",
      {"Use: TELCLOCK /Cport /Nnumber /Ddiff", "", "Where:", "",
       "port   - COM port to use, 1 or 2, default 1",
       "number - Phone number to dial, default " + GroupedDefaultNumber(),
       "diff   - Time difference, default 0", "", "TELCLOCK /C1 /D-4", "",
       "This example dials using COM1, and sets the time to UTC minus four hours,",
       "which is Eastern Standard Time"}};
  static const ProgramTexts kTelclkfd = {
      "telclkfd",
      "TELCLOCK 2.0 for Fossil Driver",
      {"Use: TELCLKFD /Cport /Nnumber /Ddiff", "", "Where:", "",
       "port   - FOSSIL port to use, default 0",
       "number - Phone number to dial, default " + GroupedDefaultNumber(),
       "diff   - Time difference, default 0", "", "TELCLKFD /C1 /D-4", "",
       "This example dials using port 1, and sets the time to UTC minus four hours,",
       "which is Eastern Standard Time"}};
  return program == "telclkfd" ? kTelclkfd : kTelclock;
}

// The colour of usage row 4 + i: bright white for the first line and the
// example, light green for the rest.
inline int UsageColour(size_t i) { return i == 0 || i == 8 ? 15 : 10; }

// The longest a run may take that ends before its call, from its start to
// its end: such a run takes a fraction of a second, and the bound leaves room
// for a machine at twice its processors' load (the sanitizers' start
// included), while one that went on to its call takes 7 s and more (its 2 s
// pause, the modem's answer, the wait for the marks). Whether the port was
// opened at all is the tests' own check beside it.
inline constexpr std::chrono::seconds kEndsAtOnce{5};

// What the terminal shows on row 25 before every run.
inline constexpr std::string_view kRow25 = "user@host:~$ on row 25 before the run";

// A serial line nobody answers behind every port, a virtual clock, and the
// terminal's row 25 already written.
class ProgramTest : public ::testing::Test {
 protected:
  TerminalOptions Options(std::vector<ScreenTrigger> snapshots = {}) const {
    TerminalOptions options;
    options.env = Env();
    options.preshown = "\x1b[25;1H" + std::string(kRow25);
    options.snapshots = std::move(snapshots);
    return options;
  }
  Environment Env() const {
    Environment env = PortsTo(line_.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock_.Path());
    return env;
  }

  SilentLine line_;
  VirtualClockFile clock_;
};

// Expects the row's text and, on every visible character of it, the
// foreground colour, no blinking and the black background.
inline void ExpectRow(const Screen& screen, int row, const std::string& text, int fg,
                      const std::string& context) {
  EXPECT_EQ(screen.Row(row), text) << context << ", row " << row << "\n" << screen.Dump();
  for (int c = 1; c <= screen.Columns(); ++c) {
    const ScreenCell& cell = screen.At(row, c);
    if (cell.text == " ") continue;
    if (cell.fg != fg || cell.blink || cell.bg != 0) {
      ADD_FAILURE() << context << ", row " << row << " column " << c << " \"" << cell.text
                    << "\": colour " << cell.fg << (cell.blink ? " blinking" : "") << " on "
                    << cell.bg << ", expected " << fg << " on 0";
      return;
    }
  }
}

// Rows 1 to 3: the title line in light cyan, exactly 80 columns with the
// notice ending in column 80, the separator in yellow, an empty row.
inline void ExpectHeader(const Screen& screen, const ProgramTexts& texts,
                         const std::string& context) {
  std::string title = screen.Row(1);
  EXPECT_EQ(title.rfind(std::string(texts.title_left) + " ", 0), 0u)
      << context << ": title line \"" << title << "\"";
  EXPECT_NE(screen.At(1, 80).text, " ") << context << ": the notice does not end in column 80";
  ExpectRow(screen, 1, title, 11, context);
  ExpectRow(screen, 2, Separator(), 14, context);
  EXPECT_EQ(screen.Row(3), "") << context;
}

// True when `text` starts with the UTC date and time that leads the report
// line in a log: "2026-12-26T03:15:42Z ".
inline bool StartsWithStamp(std::string_view text) {
  constexpr std::string_view kForm = "9999-99-99T99:99:99Z ";
  if (text.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '9' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

// Standard error without the date and time that leads the report line in a
// log, as it is when it has none.
inline std::string WithoutStamp(const std::string& errors) {
  return StartsWithStamp(errors) ? errors.substr(21) : errors;
}

// Standard error of a run that got past the usage text: exactly one line,
// "<program>: <opening>..." (after the date and time when it is a log),
// printable ASCII only, naming `device` when that is not empty.
inline void ExpectReportLine(const std::string& stamped_errors, std::string_view program,
                             std::string_view opening, const std::string& device,
                             const std::string& context) {
  const std::string errors = WithoutStamp(stamped_errors);
  const std::string start = std::string(program) + ": " + std::string(opening);
  EXPECT_TRUE(errors.starts_with(start)) << context << ": standard error \"" << errors
                                         << "\", not a line starting \"" << start << "\"";
  EXPECT_TRUE(errors.ends_with("\n") && errors.find('\n') == errors.size() - 1)
      << context << ": not one line: \"" << errors << "\"";
  for (const char c : errors.substr(0, errors.empty() ? 0 : errors.size() - 1)) {
    if (c < 0x20 || c > 0x7E) {
      ADD_FAILURE() << context << ": byte " << static_cast<int>(static_cast<unsigned char>(c))
                    << " in the report line \"" << errors << "\"";
      break;
    }
  }
  if (!device.empty()) {
    EXPECT_NE(errors.find(device), std::string::npos)
        << context << ": the report line does not name " << device << ": \"" << errors << "\"";
  }
}

// The lowest row of 1 to 24 with something on it.
// Screen mode moves what the terminal showed into its scrollback before its
// first drawing: the terminal as it was before the run (kRow25 on row 25,
// the other rows blank) stands in the scrollback row for row, ahead of
// anything the run scrolled there itself. Row 25 on the screen then stays
// blank until the run writes there.
inline void ExpectEarlierContentInScrollback(const TerminalRun& run, const std::string& context) {
  const std::vector<std::string> scrollback = run.Scrollback();
  ASSERT_GE(scrollback.size(), static_cast<size_t>(run.Rows())) << context;
  for (int r = 1; r <= run.Rows(); ++r) {
    EXPECT_EQ(scrollback[r - 1], r == 25 ? kRow25 : "") << context << ": scrollback row " << r;
  }
}

inline int LastWrittenRow(const Screen& screen) {
  for (int r = 24; r >= 1; --r) {
    if (!screen.Row(r).empty()) return r;
  }
  return 0;
}

}  // namespace telclock::e2e
