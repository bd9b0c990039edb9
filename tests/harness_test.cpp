// The harness on small shell programs: each check the program tests rely on
// must see what a terminal would show, and must fail when it should.
#include "tests/harness.h"

#include <gtest/gtest-spi.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

// An upper bound for a program that should end by itself; the waits return as soon as it does.
constexpr Duration kEnd = 10s;

// The object is built directly in the caller's variable. That matters because TerminalRun cannot
// be copied and its reader thread holds its address.
TerminalRun Shell(const std::string& script, TerminalOptions options = {}) {
  return TerminalRun("/bin/sh", {"-c", script}, std::move(options));
}

// ANSI and PC colours number red and blue the other way round. SGR 34 is index 4, which kAnsiToPc
// turns into 1; SGR 94 is index 12, so 4 again gives 1, plus 8 for the bright half makes 9. The
// last case turns blinking on and off again before its X.
TEST(TerminalRunTest, MapsTerminalColoursToPcColours) {
  static const struct {
    const char* sgr;
    int fg;
    bool blink;
    int bg;
  } cases[] = {
      {"0", 7, false, 0},   {"34", 1, false, 0},   {"32", 2, false, 0},
      {"36", 3, false, 0},  {"31", 4, false, 0},   {"35", 5, false, 0},
      {"33", 6, false, 0},  {"37", 7, false, 0},   {"90", 8, false, 0},
      {"94", 9, false, 0},  {"92", 10, false, 0},  {"96", 11, false, 0},
      {"91", 12, false, 0}, {"95", 13, false, 0},  {"93", 14, false, 0},
      {"97", 15, false, 0}, {"91;5", 12, true, 0}, {"36;41", 3, false, 4},
      {"93;44", 14, false, 1}, {"5;25;97", 15, false, 0},
  };
  std::string script = "printf '";
  // The doubled backslash leaves \033 for the shell's printf to turn into Esc. Each case prints
  // one X, so case n lands in column n of row 1.
  for (const auto& c : cases) script += std::string("\\033[") + c.sgr + "mX\\033[0m";
  script += "'";
  TerminalRun run = Shell(script);
  ASSERT_EQ(run.Wait(kEnd), 0);
  int column = 1;
  for (const auto& c : cases) {
    ScreenCell cell = run.At(1, column++);
    EXPECT_EQ(cell.text, "X") << c.sgr;
    EXPECT_EQ(cell.fg, c.fg) << c.sgr;
    EXPECT_EQ(cell.blink, c.blink) << c.sgr;
    EXPECT_EQ(cell.bg, c.bg) << c.sgr;
  }
}

TEST(TerminalRunTest, KeepsPreshownTextAndReadsUtf8Rows) {
  TerminalOptions options;
  options.preshown = "\x1b[25;1Hbefore the run";
  // The three octal bytes are E2 94 80, the UTF-8 form of U+2500, and fill one cell. From column 5
  // the glyph, the x and two blanks take columns 5 to 8, which leaves the cursor in column 9.
  // Row() drops the two blanks.
  TerminalRun run = Shell("printf '\\033[3;5H\\342\\224\\200x  \\033[?25l'", options);
  ASSERT_EQ(run.Wait(kEnd), 0);
  EXPECT_EQ(run.Row(25), "before the run");
  EXPECT_EQ(run.Row(3), "    \u2500x");
  EXPECT_EQ(run.At(3, 5).text, "\u2500");
  CursorState cursor = run.Cursor();
  EXPECT_EQ(cursor.row, 3);
  EXPECT_EQ(cursor.col, 9);
  EXPECT_FALSE(cursor.visible);
  EXPECT_EQ(run.CursorBefore().row, 25);
}

// A snapshot is the screen of the moment its text appeared, even when the
// program changed the screen again in the same write.
TEST(TerminalRunTest, SnapshotCapturesTheMomentInsideOneWrite) {
  TerminalOptions options;
  // The second trigger is never met, so pending stays at 1 and the output is fed byte by byte to
  // its end.
  options.snapshots = {{2, "AB"}, {0, "never shown"}};
  TerminalRun run = Shell("printf '\\033[?25l\\033[2;1HAB\\033[?25h\\033[2;1HCD'", options);
  ASSERT_EQ(run.Wait(kEnd), 0);
  std::optional<Screen> moment = run.Snapshot(0);
  ASSERT_TRUE(moment.has_value());
  // CD later overwrites the same cells and the cursor is shown again, so AB with a hidden cursor
  // can come only from the moment between.
  EXPECT_EQ(moment->Row(2), "AB");
  EXPECT_FALSE(moment->Cursor().visible);
  EXPECT_FALSE(run.Snapshot(1).has_value());
  EXPECT_EQ(run.Row(2), "CD");
  EXPECT_TRUE(run.Cursor().visible);
}

// Each script leaves one thing changed and must be reported for that reason. The last one changes
// several and undoes them all, so it must pass, as must plain text: where the cursor ends up is
// not part of the check.
TEST(TerminalRunTest, RestoredCheckFindsEachLeftoverState) {
  static const struct {
    const char* script;
    const char* problem;  // nullptr: the terminal is fine
  } cases[] = {
      {"printf 'plain text\\n'", nullptr},
      {"printf '\\033[11;25r'", "scrolling region is rows 11 to 25"},
      {"printf '\\033[1;24r'", "scrolling region is rows 1 to 24"},
      {"printf '\\033[?7l'", "auto-wrap is off"},
      {"printf '\\033[91m'", "attributes not reset"},
      {"printf '\\033[5m'", "attributes not reset"},
      {"printf '\\033[?25l'", "cursor hidden"},
      {"printf '\\033[2 q'", "cursor shape"},
      {"stty -echo -icanon", "terminal settings changed"},
      {"stty -isig", "terminal settings changed"},
      {"printf '\\033[11;25r\\033[?7l\\033[?25l\\033[91m\\033[r\\033[?7h\\033[?25h\\033[0m'",
       nullptr},
  };
  for (const auto& c : cases) {
    // A new terminal for each case, so no leftover carries over to the next.
    TerminalRun run = Shell(c.script);
    ASSERT_EQ(run.Wait(kEnd), 0) << c.script;
    ::testing::AssertionResult restored = TerminalRestored(run);
    if (c.problem == nullptr) {
      EXPECT_TRUE(restored) << c.script;
    } else {
      EXPECT_FALSE(restored) << c.script;
      EXPECT_NE(std::string(restored.message()).find(c.problem), std::string::npos)
          << c.script << ": " << restored.message();
    }
  }
}

TEST(TerminalRunTest, TypedKeysReachTheProgram) {
  TerminalRun run = Shell("read line; printf 'got:%s' \"$line\"");
  // The terminal's default input setting turns the carriage return into the newline that read
  // waits for. Keys typed before the shell reads are held by the kernel.
  run.SendKeys("abc\r");
  ASSERT_EQ(run.Wait(kEnd), 0);
  // The keys are echoed as well, so only the got: prefix shows that the program received them.
  EXPECT_TRUE(run.WaitForScreenText("got:abc", 1s)) << run.CurrentScreen().Dump();
}

TEST(TerminalRunTest, ReportsExitStatusAndSignals) {
  {
    TerminalRun run = Shell("exit 3");
    EXPECT_EQ(run.Wait(kEnd), 3);
    EXPECT_EQ(run.TermSignal(), 0);
  }
  {
    // Run without a shell, so the signal reaches sleep itself.
    TerminalRun run("/bin/sleep", {"30"});
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(kEnd), 128 + SIGTERM);
    EXPECT_EQ(run.TermSignal(), SIGTERM);
  }
  {
    // Ctrl-C on the keyboard is SIGINT for the program in the foreground.
    TerminalRun run = Shell("printf ready; exec sleep 30");
    // Shows that the shell has started before the key is typed; exec then makes sleep the process
    // that Wait() reports on.
    ASSERT_TRUE(run.WaitForScreenText("ready", kEnd));
    // The terminal itself turns this byte into SIGINT for its foreground process group; the
    // harness sends no signal here.
    run.SendKeys("\x03");
    EXPECT_EQ(run.Wait(kEnd), 128 + SIGINT);
  }
}

TEST(TerminalRunTest, WaitForTextGivesUpWhenTheProgramEnds) {
  TerminalRun run = Shell("printf something");
  auto start = std::chrono::steady_clock::now();
  // The program shows only the first word. With a limit of 60 s, returning in under 30 s shows
  // that its end stopped the wait.
  EXPECT_FALSE(run.WaitForScreenText("something else", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Wait() was not called: WaitFor() has reaped the program and set the status.
  EXPECT_TRUE(run.Ended());
}

TEST(TerminalRunTest, TimeoutKillsAndFails) {
  // The macro passes only if the block yields exactly one non-fatal failure with this text, so the
  // inner check for -1 has to hold.
  EXPECT_NONFATAL_FAILURE(
      {
        TerminalRun run("/bin/sleep", {"30"});
        EXPECT_EQ(run.Wait(100ms), -1);
      },
      "did not end within");
  // Here the failure comes from the constructor, when the spawn reports its error.
  EXPECT_NONFATAL_FAILURE({ TerminalRun run("/nonexistent/program", {}); }, "cannot run");
}

// The programs must never see a port or clock setting of the developer's
// own shell.
TEST(TerminalRunTest, GivesACleanEnvironment) {
  // Set in the test process itself, where a child would inherit them by default.
  setenv("TELCLOCK_COM1", "/dev/ttyS0", 1);
  setenv("TELCLKFD_PORT0", "/dev/ttyS0", 1);
  setenv("NO_COLOR", "1", 1);
  TerminalOptions options;
  // The same name twice: the later value must win, and the earlier one must not appear at all.
  options.env = {{"TELCLOCK_COM2", "first"}, {"TELCLOCK_COM2", "given"}};
  TerminalRun run = Shell("env", options);
  PipeRun pipe("/usr/bin/env", {}, {{"TELCLOCK_CLOCK_FILE", "/tmp/x"}});
  ASSERT_EQ(run.Wait(kEnd), 0);
  ASSERT_EQ(pipe.Wait(kEnd), 0);
  unsetenv("TELCLOCK_COM1");
  unsetenv("TELCLKFD_PORT0");
  unsetenv("NO_COLOR");
  std::string shown = run.CurrentScreen().Dump();
  EXPECT_NE(shown.find("TERM=xterm-256color"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TELCLOCK_COM2=given"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("first"), std::string::npos) << shown;
  for (const std::string& out : {shown, pipe.Output()}) {
    EXPECT_EQ(out.find("TELCLOCK_COM1"), std::string::npos) << out;
    EXPECT_EQ(out.find("TELCLKFD_PORT0"), std::string::npos) << out;
    EXPECT_EQ(out.find("NO_COLOR"), std::string::npos) << out;
  }
  // The newline pins the end of the value, so a longer path would not match.
  EXPECT_NE(pipe.Output().find("TELCLOCK_CLOCK_FILE=/tmp/x\n"), std::string::npos);
}

TEST(PipeRunTest, SeparatesOutputAndErrorsWithoutATerminal) {
  // The last printf runs only when neither standard input nor standard output is a terminal.
  PipeRun run("/bin/sh", {"-c", "printf out; printf err >&2; [ -t 0 ] || [ -t 1 ] || printf ' no terminal'"});
  EXPECT_TRUE(run.WaitForOutput("out", kEnd));
  EXPECT_EQ(run.Wait(kEnd), 0);
  EXPECT_EQ(run.Output(), "out no terminal");
  EXPECT_EQ(run.Errors(), "err");
}

TEST(FilesTest, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    // Copied, because dir is gone by the time the path is checked.
    path = dir.Path();
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    // A file inside a subdirectory makes removal work through two levels, as a directory that is
    // not empty cannot simply be removed.
    FILE* f = fopen((dir.File("sub") + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

// The number may carry a sign and one line end, and an empty file counts as 0. Anything after the
// number, as in 12x or 1 2, makes the offset unreadable, not 12 or 1.
TEST(FilesTest, VirtualClockFileReadsTheOffset) {
  static const struct {
    const char* contents;
    std::optional<int64_t> offset;
  } cases[] = {
      {"", 0},           {"123\n", 123},         {"-5", -5},
      {"+7\n", 7},       {"-3600000000000\n", -3600000000000},
      {"abc\n", std::nullopt}, {"12x\n", std::nullopt}, {"1 2\n", std::nullopt},
  };
  VirtualClockFile clock;
  // No file exists until the first SetContents(), and a missing file reads as offset 0.
  EXPECT_FALSE(clock.Exists());
  EXPECT_EQ(clock.Offset(), std::chrono::nanoseconds(0));
  for (const auto& c : cases) {
    clock.SetContents(c.contents);
    auto offset = clock.Offset();
    // Stops the test on a mismatch, since the comparison below dereferences both values.
    ASSERT_EQ(offset.has_value(), c.offset.has_value()) << c.contents;
    if (offset) {
      EXPECT_EQ(offset->count(), *c.offset) << c.contents;
    }
  }
  auto target = std::chrono::system_clock::now() + std::chrono::hours(5);
  clock.SetNow(target);
  auto now = clock.Now();
  ASSERT_TRUE(now.has_value());
  // The virtual clock runs on with the real one, so the time between the two calls shows up as a
  // small difference.
  EXPECT_LT(std::chrono::abs(*now - target), 1s);
}

TEST(SilentLineTest, CountsOpensAndKeepsWhatWasSent) {
  SilentLine line;
  EXPECT_EQ(line.Opens(), 0);
  // The shell's redirection opens the device once, writes and closes it. The bytes wait on the
  // master side until Received() reads them.
  PipeRun run("/bin/sh", {"-c", "printf 'ATZ\\r' > " + line.Path()});
  ASSERT_EQ(run.Wait(kEnd), 0) << run.Errors();
  EXPECT_EQ(line.Opens(), 1);
  EXPECT_NE(line.Received().find("ATZ"), std::string::npos);
}

TEST(ModemSimRunTest, PublishesTheLinkAndLogsTheOpen) {
  ModemSimRun sim("silent");
  ASSERT_TRUE(sim.Ready());
  struct stat st;
  // lstat() looks at the link itself, where stat() would follow it to the device.
  ASSERT_EQ(lstat(sim.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  {
    // Opens the port for reading and writing and holds it for 0.2 s before the shell exits.
    PipeRun opener("/bin/sh", {"-c", "exec 3<>" + sim.Path() + "; sleep 0.2"});
    EXPECT_EQ(opener.Wait(kEnd), 0) << opener.Errors();
  }
  EXPECT_TRUE(sim.WaitForLog("OPEN", 5s)) << sim.Errors();
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.WaitForLog("EXIT", 1s));
  // The link must be gone once the simulator has stopped, while its log could still be read above.
  EXPECT_NE(lstat(sim.Path().c_str(), &st), 0);
}

}  // namespace
}  // namespace telclock::e2e
