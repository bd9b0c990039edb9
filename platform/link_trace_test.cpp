#include "platform/link_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/report.h"
#include "app/trace_notes.h"
#include "testing/fake_transport.h"
#include "testing/recording_error_trap.h"

namespace telclock::platform {
namespace {

// A modem whose carrier the test switches.
class CarrierLink : public testing::FakeTransport {
 public:
  std::optional<bool> Carrier() override { return carrier; }
  std::optional<bool> carrier;
};

class TraceTest : public ::testing::Test {
 protected:
  TraceTest() {
    char pattern[] = "/tmp/link_trace_test.XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/trace";
  }
  ~TraceTest() override { std::filesystem::remove_all(dir_); }

  struct Line {
    double mono = 0;
    double real = 0;
    std::string kind;
    std::string payload;
  };
  std::vector<Line> Lines() const {
    std::ifstream in(path_);
    std::vector<Line> lines;
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream fields(text);
      Line line;
      fields >> line.mono >> line.real >> line.kind;
      std::getline(fields, line.payload);
      if (!line.payload.empty()) line.payload.erase(0, 1);
      lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const Line& l : Lines()) kinds.push_back(l.kind + (l.payload.empty() ? "" : " " + l.payload));
    return kinds;
  }

  // A trace at `path` is refused with 75 for `reason`, before the link.
  static void ExpectRefused(const char* name, const std::string& path, const char* reason) {
    testing::FakeTransport link;
    ResetReport();
    testing::RecordingErrorTrap trap;
    {
      TracingTransport trace(link, path, "telclock", "2.0");
      trace.Open("1");
      trace.Close();
    }
    EXPECT_EQ(trap.codes(), std::vector<int16_t>{err::kPathFileAccess}) << name;
    EXPECT_EQ(link.Count("Open 1"), 0) << name << ": the link was opened";
    EXPECT_EQ(Report().cause, "the trace file " + path + ": " + reason) << name;
  }

  std::string dir_;
  std::string path_;
};

// In a sticky folder that others write to, a file or a link that another
// user put there is never written through: the trace would otherwise go,
// with this run's rights, wherever that user aimed it.
TEST_F(TraceTest, AnotherUsersNameInAStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user's needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string target = dir_ + "/mine";
  { std::ofstream(target) << "this user's own file\n"; }
  const std::string planted_file = dir_ + "/planted-file";
  { std::ofstream(planted_file) << "another user's file\n"; }
  const std::string planted_link = dir_ + "/planted-link";
  ASSERT_EQ(symlink(target.c_str(), planted_link.c_str()), 0);
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(lchown(planted_file.c_str(), kOther, kOther), 0);
  ASSERT_EQ(lchown(planted_link.c_str(), kOther, kOther), 0);
  static const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"a file", planted_file, "a file of another user's in a sticky folder"},
      {"a link", planted_link, "a link of another user's in a sticky folder"},
  };
  for (const auto& c : cases) ExpectRefused(c.name, c.path, c.reason);
  std::ifstream mine(target);
  std::string text((std::istreambuf_iterator<char>(mine)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "this user's own file\n") << "the trace went through the planted link";
  std::ifstream theirs(planted_file);
  std::string other((std::istreambuf_iterator<char>(theirs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(other, "another user's file\n");

  // This user's own name there is the trace's.
  testing::FakeTransport link;
  testing::RecordingErrorTrap trap;
  {
    TracingTransport trace(link, target, "telclock", "2.0");
    trace.Open("1");
  }
  EXPECT_TRUE(trap.codes().empty());
}

// Every byte both ways, the pauses and waits, DTR and the carrier's changes,
// in the order they happened, each line with its two instants, written at
// once (the file holds each line before the next call).
TEST_F(TraceTest, EveryByteAndChangeInOrderAsItHappens) {
  CarrierLink link;
  link.ReplyTo("AT\r", "\r\nOK\r\n");
  ResetReport();
  testing::RecordingErrorTrap trap;
  const int64_t real_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  {
    TracingTransport trace(link, path_, "telclock", "2.0");
    EXPECT_EQ(g_trace_notes, &trace);
    ReportDevice("/dev/ttyACM0");
    link.carrier = false;
    trace.Open("1");
    TracePause(2.0f);
    trace.DiscardInput();
    for (const char c : std::string("AT\r")) trace.SendChar(c);
    EXPECT_EQ(Lines().back().kind, "TX") << "not written as it happened";
    TraceWait("OK", 5.0f);
    link.carrier = true;
    while (trace.CharsWaiting() != 0) trace.ReadChar();
    usleep(TracingTransport::kCarrierLookNs / 1000 + 1000);
    trace.CharsWaiting();
    TraceWait("#CON\x01", 45.0f);
    trace.Close();
  }
  EXPECT_EQ(g_trace_notes, nullptr);
  EXPECT_TRUE(trap.codes().empty());
  const std::vector<std::string> expected = {
      "START telclock 2.0", "OPEN /dev/ttyACM0", "DTR on", "DCD off", "PAUSE 2 s", "DISCARD",
      "TX 41 A", "TX 54 T", "TX 0d \\r", "WAIT \"OK\" 5 s",
      "RX 0d \\r", "RX 0a \\n", "RX 4f O", "RX 4b K", "RX 0d \\r", "RX 0a \\n",
      "DCD on", "WAIT \"#CON\\x01\" 45 s", "DTR off", "CLOSE"};
  EXPECT_EQ(Kinds(), expected);
  const std::vector<Line> lines = Lines();
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].mono, lines[i - 1].mono) << i;
    EXPECT_GE(lines[i].real, lines[i - 1].real) << i;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines.front().real, static_cast<double>(real_before) / 1e9, 5.0);
}

TEST(TraceByteTest, HexAndTheByteAsACEscape) {
  EXPECT_EQ(TraceByte('A'), "41 A");
  EXPECT_EQ(TraceByte('\r'), "0d \\r");
  EXPECT_EQ(TraceByte('\\'), "5c \\\\");
  EXPECT_EQ(TraceByte('\x1b'), "1b \\x1b");
  EXPECT_EQ(TraceByte('\xff'), "ff \\xff");
  EXPECT_EQ(TraceByte(' '), "20  ");
}

// A path that is not a regular file, or cannot be written, is the error
// trap's 75 at the link's Open, before the link is opened; a FIFO or a
// folder is never opened for writing.
TEST_F(TraceTest, ANonRegularOrUnwritablePathIsError75BeforeTheLink) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader, so that an open for writing would succeed and show.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  static const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"a FIFO", fifo, "not a regular file"},
      {"a folder", folder, "not a regular file"},
      {"a device", "/dev/null", "not a regular file"},
      {"a missing folder", dir_ + "/missing/trace", "No such file or directory"},
  };
  for (const auto& c : cases) ExpectRefused(c.name, c.path, c.reason);
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO was opened for writing";
  close(reader);

  // A regular file is truncated: the trace is this run's alone.
  { std::ofstream(path_) << "an earlier run's trace\n"; }
  testing::FakeTransport link;
  testing::RecordingErrorTrap trap;
  {
    TracingTransport trace(link, path_, "telclkfd", "2.0");
    trace.Open("0");
  }
  EXPECT_TRUE(trap.codes().empty());
  const std::vector<std::string> kinds = Kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "START telclkfd 2.0");
}

}  // namespace
}  // namespace telclock::platform
