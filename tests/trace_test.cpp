// --trace=FILE end to end: a run against the modem simulator writes every byte
// both ways with its instants as it goes, and a path that is no regular file
// ends the run with error 75 before the port is opened.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

struct TraceLine {
  double mono = 0;
  double real = 0;
  std::string kind;
  std::string payload;
};

std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::ifstream in(path);
  std::vector<TraceLine> lines;
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    TraceLine line;
    fields >> line.mono >> line.real >> line.kind;
    std::getline(fields, line.payload);
    if (!line.payload.empty()) line.payload.erase(0, 1);
    lines.push_back(line);
  }
  return lines;
}

// The bytes of the TX or RX lines, from their hex digits.
std::string Bytes(const std::vector<TraceLine>& lines, const std::string& kind) {
  std::string bytes;
  for (const TraceLine& l : lines) {
    if (l.kind == kind) bytes += static_cast<char>(std::stoi(l.payload.substr(0, 2), nullptr, 16));
  }
  return bytes;
}

bool Holds(const std::vector<TraceLine>& lines, const std::string& kind, const std::string& payload) {
  for (const TraceLine& l : lines) {
    if (l.kind == kind && l.payload == payload) return true;
  }
  return false;
}

// The whole dialogue is in the trace, in the order it happened, and each
// line is there while the run still goes on; the screen's texts are not.
TEST(TraceRunTest, EveryByteBothWaysWithItsInstantsAsTheRunGoes) {
  for (const char* program : {"telclock", "telclkfd"}) {
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    TempDir dir;
    const std::string trace = dir.Path() + "/trace";
    Environment env = PortsTo(sim.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    PipeRun run(ProgramPath(program), {"--trace", trace}, env);
    // The initialisation's last byte is in the file long before the run ends.
    bool early = false;
    for (int i = 0; i < 800 && !early; ++i) {
      const std::vector<TraceLine> lines = ReadTrace(trace);
      early = Holds(lines, "WAIT", "\"OK\" 5 s") && Bytes(lines, "TX") == "ATV1Q0E1Z\r";
      if (!early) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(early) << program << ": the trace was not written as the run went";
    EXPECT_EQ(run.Wait(60s), 0) << program << "\n" << run.Errors();

    const std::vector<TraceLine> lines = ReadTrace(trace);
    ASSERT_GE(lines.size(), 4u) << program;
    EXPECT_EQ(lines[0].kind, "START") << program;
    EXPECT_EQ(lines[0].payload, std::string(program) + " 2.0") << program;
    EXPECT_TRUE(Holds(lines, "OPEN", sim.Path())) << program;
    EXPECT_TRUE(Holds(lines, "DTR", "on")) << program;
    EXPECT_TRUE(Holds(lines, "PAUSE", "2 s")) << program;
    EXPECT_TRUE(Holds(lines, "WAIT", "\"#CONNECT\" 45 s")) << program;
    EXPECT_EQ(lines.back().kind, "CLOSE") << program;
    EXPECT_EQ(Bytes(lines, "TX"), "ATV1Q0E1Z\rATDT" TELCLOCK_DEFAULT_NUMBER "\r") << program;
    const std::string received = Bytes(lines, "RX");
    EXPECT_NE(received.find("CONNECT 1200"), std::string::npos) << program << ": " << received;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].mono, lines[i - 1].mono) << program << " line " << i;
    }
    // The last "*" taken came after modemsim sent the last mark, and soon.
    double mark = 0;
    for (const ModemSimLogLine& l : sim.Log()) {
      if (l.kind == "MARK") mark = l.time;
    }
    double star = 0;
    for (const TraceLine& l : lines) {
      if (l.kind == "RX" && l.payload == "2a *") star = l.real;
    }
    ASSERT_GT(mark, 0) << program;
    EXPECT_GE(star, mark - 0.001) << program;
    EXPECT_LT(star, mark + 0.5) << program;
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Now dialing"), std::string::npos) << program;
    EXPECT_NE(run.Output().find("Now dialing"), std::string::npos) << program;
  }
}

// A trace path that names a folder, or lies in a folder that is not there,
// ends the run through the error trap with 75 before the port is opened.
TEST(TraceRunTest, APathThatCannotTakeTheTraceIsError75BeforeThePort) {
  SilentLine line;
  TempDir dir;
  static const struct {
    const char* name;
    const char* under;  // below the folder
    const char* reason;
  } cases[] = {{"a folder", "", "not a regular file"},
               {"a missing folder", "/missing/trace", "No such file or directory"}};
  for (const auto& c : cases) {
    VirtualClockFile clock;
    Environment env = PortsTo(line.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    const std::string path = dir.Path() + c.under;
    PipeRun run(ProgramPath("telclock"), {"--trace=" + path}, env);
    EXPECT_EQ(run.Wait(20s), 75) << c.name;
    EXPECT_NE(run.Output().find("Error 75 has occurred!"), std::string::npos) << run.Output();
    ExpectReportLine(run.Errors(), "telclock",
                     "error 75: the trace file " + path + ": " + c.reason, {}, c.name);
  }
  EXPECT_EQ(line.Opens(), 0);
}

}  // namespace
}  // namespace telclock::e2e
