// Runs of the built modemsim on its pseudo-terminal, with the test playing the
// program's side of the line by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/modemsim/calendar.h"

extern char** environ;

namespace modemsim {
namespace {

constexpr int64_t kMs = 1'000'000;

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  nanosleep(&ts, nullptr);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogEvent {
  int64_t at;  // nanoseconds
  std::string kind;
  std::string payload;
};

int64_t ParseEpoch(const std::string& text) {
  size_t dot = text.find('.');
  if (dot == std::string::npos) return std::stoll(text) * kNanosPerSecond;
  return std::stoll(text.substr(0, dot)) * kNanosPerSecond + std::stoll(text.substr(dot + 1)) * 1000;
}

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/modemsim_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One modemsim process in a temporary folder of its own, with its link, log
// and standard output and error there.
class SimRun {
 public:
  explicit SimRun(std::vector<std::string> args, bool add_link_and_log = true)
      : dir_(temp_.path()), link_(dir_ + "/modem") {
    std::vector<std::string> argv_text = {MODEMSIM_BINARY};
    if (add_link_and_log) {
      argv_text.insert(argv_text.end(), {"--link", link_, "--log", dir_ + "/log"});
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~SimRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& dir() const { return dir_; }
  const std::string& link() const { return link_; }

  bool WaitForLink(int timeout_ms = 5000) const {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      struct stat st {};
      if (lstat(link_.c_str(), &st) == 0) return true;
      SleepMs(5);
    }
    return false;
  }

  // The exit status, or -1 when the process is still running after the time.
  int Wait(int timeout_ms = 5000) {
    for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      SleepMs(5);
    }
    return -1;
  }

  void Signal(int sig) const { kill(pid_, sig); }

  std::vector<LogEvent> Log() const {
    std::vector<LogEvent> events;
    std::istringstream in(ReadFile(dir_ + "/log"));
    std::string line;
    while (std::getline(in, line)) {
      LogEvent e;
      size_t a = line.find(' ');
      size_t b = line.find(' ', a + 1);
      e.at = ParseEpoch(line.substr(0, a));
      e.kind = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) e.payload = line.substr(b + 1);
      events.push_back(e);
    }
    return events;
  }

  std::vector<LogEvent> Events(const std::string& kind) const {
    std::vector<LogEvent> out;
    for (const LogEvent& e : Log()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }

 private:
  TempDir temp_;
  std::string dir_;
  std::string link_;
  pid_t pid_ = -1;
};

// The program's side of the line: the device opened through the link, every
// byte received kept with the instant it arrived.
class ProgramSide {
 public:
  explicit ProgramSide(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~ProgramSide() { Close(); }

  bool is_open() const { return fd_ >= 0; }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `done` holds for what was received, the line hangs up or the
  // time runs out. Returns whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, int timeout_ms) {
    int64_t deadline = Now() + timeout_ms * kMs;
    while (!done(received)) {
      int64_t left = deadline - Now();
      if (left <= 0 || hung_up) return false;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left / kMs) + 1);
      ReadAvailable();
    }
    return true;
  }

  // Reads until nothing has come for `quiet_ms`, or `timeout_ms` has passed.
  void ReadUntilQuiet(int quiet_ms, int timeout_ms) {
    int64_t deadline = Now() + timeout_ms * kMs;
    while (Now() < deadline && !hung_up) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) == 0) return;
      ReadAvailable();
    }
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string received;
  std::vector<int64_t> arrival;
  bool hung_up = false;

 private:
  void ReadAvailable() {
    char buf[256];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        hung_up = true;  // EIO or end of file: the modem's side is gone
        return;
      }
      int64_t at = Now();
      received.append(buf, static_cast<size_t>(n));
      arrival.insert(arrival.end(), static_cast<size_t>(n), at);
    }
  }

  int fd_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

bool IsTimeLine(const std::string& line) {
  // "61396 356 172601 UTC *"
  if (line.size() != 22) return false;
  for (size_t i = 0; i < 16; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (digit != (i != 5 && i != 9)) return false;
  }
  return line.substr(16) == " UTC *" && line[5] == ' ' && line[9] == ' ';
}

TEST(SimulatorRunTest, AnswersDialsAndMarksEachSecondOnTime) {
  SimRun sim({"--dial-delay", "0.5"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  ASSERT_TRUE(line.is_open());

  line.Send("ATV1Q0E1Z\r");
  ASSERT_TRUE(line.ReadUntil([](const std::string& r) { return r.find("OK\r\n") != std::string::npos; },
                             3000))
      << line.received;
  EXPECT_EQ(line.received, "ATV1Q0E1Z\r\r\nOK\r\n");

  size_t dial = line.received.size();
  line.Send("ATDT15555550100\r");
  ASSERT_TRUE(line.ReadUntil(
      [dial](const std::string& r) { return Count(r.substr(dial), "*\r\n") >= 2; }, 8000))
      << line.received;
  std::string reply = line.received.substr(dial);
  const std::string connect = "ATDT15555550100\r\r\nCONNECT 1200\r\n";
  ASSERT_EQ(reply.substr(0, connect.size()), connect);

  // 1200 bit/s: 80 characters take two thirds of a second. The test reads
  // them when it gets the processor, so a late read of the first one can
  // only shorten the span: the bound leaves room for that, and still fails
  // a line sent unpaced or at twice the speed.
  size_t from = dial + 16;
  ASSERT_GT(line.received.size(), from + 80);
  EXPECT_GT(line.arrival[from + 80] - line.arrival[from], 500 * kMs);

  // Each `*` arrives after the start of the second that its line names: the
  // simulator never sends it early. How late it comes is the machine's
  // business (the benchmark measures it); where each mark is due is checked
  // exactly by the service's own tests.
  std::vector<std::pair<std::string, int64_t>> marks;
  for (size_t p = line.received.find('*', dial); p != std::string::npos;
       p = line.received.find('*', p + 1)) {
    ASSERT_GE(p, dial + 21);
    std::string text = line.received.substr(p - 21, 22);
    EXPECT_TRUE(IsTimeLine(text)) << text;
    EXPECT_EQ(line.received.substr(p, 3), "*\r\n");
    marks.emplace_back(text.substr(0, 16), line.arrival[p]);
  }
  ASSERT_GE(marks.size(), 2u);

  line.Close();
  EXPECT_EQ(sim.Wait(), 0);
  struct stat st {};
  EXPECT_NE(lstat(sim.link().c_str(), &st), 0) << "link left behind";

  // The log tells the whole call.
  std::vector<LogEvent> log = sim.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front().kind, "START");
  EXPECT_NE(log.front().payload.find("scenario=normal"), std::string::npos);
  EXPECT_EQ(log[1].kind, "OPEN");
  EXPECT_EQ(log[log.size() - 2].kind, "HANGUP");
  EXPECT_EQ(log.back().kind, "EXIT");
  EXPECT_EQ(log.back().payload, "0");

  std::string rx;
  for (const LogEvent& e : sim.Events("RX")) {
    rx.push_back(static_cast<char>(std::stoi(e.payload, nullptr, 16)));
  }
  EXPECT_EQ(rx, "ATV1Q0E1Z\rATDT15555550100\r");

  std::vector<LogEvent> cmds = sim.Events("CMD");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].payload, "ATV1Q0E1Z");
  EXPECT_EQ(cmds[1].payload, "ATDT15555550100");

  std::string sends;
  for (const LogEvent& e : sim.Events("SEND")) sends += e.payload + "|";
  EXPECT_NE(sends.find("\\r\\nOK\\r\\n|"), std::string::npos) << sends;
  EXPECT_NE(sends.find("\\r\\nCONNECT 1200\\r\\n|"), std::string::npos) << sends;

  std::vector<LogEvent> logged = sim.Events("MARK");
  std::vector<LogEvent> line_ends = sim.Events("MARKCR");
  for (const auto& [fields, at] : marks) {
    bool found = false;
    for (const LogEvent& e : logged) {
      std::string instant = e.payload.substr(0, e.payload.find(' '));
      if (e.payload.substr(instant.size() + 1) != fields) continue;
      found = true;
      int64_t sent = ParseEpoch(instant);
      // The log's instant is the write's: the byte arrived after it.
      EXPECT_LE(sent, at) << fields;
      // The second the line names, from the simulator's own instant (less
      // than a few seconds late even on a machine loaded far beyond its
      // cores): the `*` never leaves before it.
      int64_t second = sent / kNanosPerSecond;
      while (second > sent / kNanosPerSecond - 5 && FormatTimeCodeFields(second) != fields) {
        --second;
      }
      ASSERT_EQ(FormatTimeCodeFields(second), fields) << e.payload;
      EXPECT_GE(sent, second * kNanosPerSecond) << e.payload << ": the mark left early";
      // The CR after the mark is paced: due one character (8.33 ms) after the
      // mark's due instant, the start of the second, and never sent sooner.
      bool ended = false;
      for (const LogEvent& cr : line_ends) {
        std::string cr_instant = cr.payload.substr(0, cr.payload.find(' '));
        if (cr.payload.substr(cr_instant.size() + 1) != fields) continue;
        ended = true;
        // The log has microseconds.
        EXPECT_GE(ParseEpoch(cr_instant), second * kNanosPerSecond + kNanosPerSecond / 120 - 1000)
            << cr.payload << ": the CR left before its time";
        EXPECT_GT(ParseEpoch(cr_instant), sent) << cr.payload;
      }
      EXPECT_TRUE(ended) << fields;
    }
    EXPECT_TRUE(found) << fields;
  }
}

TEST(SimulatorRunTest, StartTimeSetsTheSimulatedDate) {
  SimRun sim({"--start", "1993-01-01 00:00:00", "--no-pace", "--dial-delay", "0"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  line.Send("ATDT1\r");
  ASSERT_TRUE(line.ReadUntil(
      [](const std::string& r) { return r.find("*\r\n") != std::string::npos; }, 5000))
      << line.received;
  size_t star = line.received.find('*');
  ASSERT_GE(star, 21u);
  std::string text = line.received.substr(star - 21, 22);
  EXPECT_TRUE(IsTimeLine(text)) << text;
  EXPECT_EQ(text.substr(0, 14), "48988 001 0000") << text;
  EXPECT_LE(text.substr(14, 2), "03") << text;
  line.Close();
  EXPECT_EQ(sim.Wait(), 0);
  std::vector<LogEvent> marks = sim.Events("MARK");
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks[0].payload.substr(marks[0].payload.find(' ') + 1), text.substr(0, 16));
  EXPECT_NE(sim.Log().front().payload.find("sim=1993-01-01T00:00:00"), std::string::npos);
}

// A client of the two-line form: the ordinary setup string answered OK, then
// the time code alone on a line of 20 characters and the `*` on the next,
// leaving at the start of the second the code names, its CR a character later.
TEST(SimulatorRunTest, TwoLineFormAfterAnOrdinarySetupString) {
  SimRun sim({"--format", "two-line", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  ASSERT_TRUE(line.is_open());
  line.Send("ATB1&C0&D2E0L1M1Q0V1Y1\r");
  ASSERT_TRUE(line.ReadUntil([](const std::string& r) { return r.find("OK\r\n") != std::string::npos; },
                             3000))
      << line.received;
  EXPECT_EQ(line.received, "ATB1&C0&D2E0L1M1Q0V1Y1\r\r\nOK\r\n");
  size_t dial = line.received.size();
  line.Send("ATDT15555550100\r");  // E0: no echo from here on
  ASSERT_TRUE(line.ReadUntil(
      [dial](const std::string& r) { return Count(r.substr(dial), "*\r\n") >= 2; }, 8000))
      << line.received;
  EXPECT_EQ(line.received.substr(dial, 16), "\r\nCONNECT 1200\r\n");
  line.Close();
  EXPECT_EQ(sim.Wait(), 0);

  std::vector<std::string> codes;
  for (size_t p = line.received.find('*', dial); p != std::string::npos;
       p = line.received.find('*', p + 1)) {
    ASSERT_GE(p, dial + 24);
    EXPECT_EQ(line.received.substr(p - 1, 4), "\n*\r\n") << "the * is not alone on its line";
    std::string code = line.received.substr(p - 24, 24);
    EXPECT_EQ(code.substr(0, 2), "\r\n") << "the time code is not alone on its line";
    EXPECT_EQ(code.substr(22), "\r\n") << code;
    EXPECT_TRUE(IsTimeLine(code.substr(2, 20) + " *")) << code;
    codes.push_back(code.substr(2, 16));
  }
  ASSERT_GE(codes.size(), 2u);

  EXPECT_NE(sim.Log().front().payload.find("format=two-line"), std::string::npos);
  std::vector<LogEvent> marks = sim.Events("MARK");
  std::vector<LogEvent> line_ends = sim.Events("MARKCR");
  ASSERT_GE(marks.size(), 2u);
  ASSERT_GE(line_ends.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string instant = marks[i].payload.substr(0, marks[i].payload.find(' '));
    EXPECT_EQ(marks[i].payload.substr(instant.size() + 1), codes[i]);
    int64_t sent = ParseEpoch(instant);
    int64_t second = sent / kNanosPerSecond;
    ASSERT_EQ(FormatTimeCodeFields(second), codes[i]) << marks[i].payload
                                                       << ": not sent in the second it names";
    std::string cr_instant = line_ends[i].payload.substr(0, line_ends[i].payload.find(' '));
    EXPECT_EQ(line_ends[i].payload.substr(cr_instant.size() + 1), codes[i]);
    EXPECT_GE(ParseEpoch(cr_instant), second * kNanosPerSecond + kNanosPerSecond / 120 - 1000)
        << line_ends[i].payload;
  }
}

// The instant of a MARK or MARKCR event and the time code fields it names.
std::pair<int64_t, std::string> MarkOf(const LogEvent& e) {
  const size_t blank = e.payload.find(' ');
  return {ParseEpoch(e.payload.substr(0, blank)), e.payload.substr(blank + 1)};
}

// The simulated second that the fields "MJD DDD HHMMSS" name, near `around`.
int64_t SecondOf(const std::string& fields, int64_t around) {
  for (int64_t s = around / kNanosPerSecond - 3; s <= around / kNanosPerSecond + 3; ++s) {
    if (FormatTimeCodeFields(s) == fields) return s;
  }
  return -1;
}

// ACTS over a line 30 ms long each way, the test echoing every mark at once:
// the marks come 45 ms early (15 ms before their second, here) until the
// service has measured an echo, then `#` on the second less half the
// program's own turnaround; the service ends the call after 40 s.
TEST(SimulatorRunTest, ActsMeasuresTheEchoAndEndsTheCall) {
  SimRun sim({"--service", "acts", "--line-delay", "30", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  ASSERT_TRUE(line.is_open());
  line.Send("ATV1Q0E1Z\r");
  ASSERT_TRUE(line.ReadUntil([](const std::string& r) { return r.find("OK\r\n") != std::string::npos; },
                             3000));
  const size_t dial = line.received.size();
  line.Send("ATDT13034944774\r");
  // Every mark back as it comes, until the modem says the call has ended.
  size_t seen = dial;
  const bool ended = line.ReadUntil(
      [&](const std::string& r) {
        for (; seen < r.size(); ++seen) {
          if ((r[seen] == '*' || r[seen] == '#') && r.compare(seen + 1, 1, "\r") != 0) {
            line.Send(std::string(1, r[seen]));
          }
        }
        return r.find("NO CARRIER\r\n", dial) != std::string::npos;
      },
      50000);
  ASSERT_TRUE(ended) << line.received.substr(dial);
  line.Close();
  EXPECT_EQ(sim.Wait(), 0);

  const std::string call = line.received.substr(dial);
  EXPECT_NE(call.find(" MJD  YR MO DA H  M  S  ST S UT1 msADV        <OTM>\r\n"), std::string::npos);
  std::vector<char> marks;
  std::vector<double> advances;  // each line's msADV
  for (size_t p = call.find(" UTC(NIST) "); p != std::string::npos;
       p = call.find(" UTC(NIST) ", p + 1)) {
    ASSERT_GE(p, 39u);
    EXPECT_EQ(call.substr(p + 12, 2), "\r\n") << call.substr(p - 39, 53);
    marks.push_back(call[p + 11]);
    advances.push_back(std::stod(call.substr(p - 5, 5)));
  }
  // About 40 lines, `*` first, `#` once measured, never `*` again.
  EXPECT_GE(marks.size(), 35u);
  EXPECT_LE(marks.size(), 42u);
  ASSERT_GE(marks.size(), 3u);
  EXPECT_EQ(marks.front(), '*');
  EXPECT_EQ(marks.back(), '#');
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end(),
                             [](char a, char b) { return a == '*' && b == '#'; }));

  // Each measurement: at least the line's 60 ms there and back.
  const std::vector<LogEvent> echoes = sim.Events("ECHO");
  ASSERT_GE(echoes.size(), marks.size() - 2);
  for (const LogEvent& e : echoes) {
    double round_trip = 0;
    double advance = 0;
    ASSERT_EQ(std::sscanf(e.payload.c_str(), "round-trip=%lfms advance=%lfms", &round_trip,
                          &advance),
              2)
        << e.payload;
    EXPECT_GE(round_trip, 60.0) << e.payload;
    EXPECT_NEAR(advance, round_trip / 2, 0.001) << e.payload;
  }
  // Each mark reaches the program its line's msADV less the line's 30 ms
  // before its second, never sooner: the `*` marks 15 ms before it (one sent
  // without its advance would come 30 ms after it; the bound leaves room for
  // a simulator held up on a loaded machine), the `#` marks by half the
  // echo's turnaround (however late this test echoed).
  const std::vector<LogEvent> logged = sim.Events("MARK");
  ASSERT_EQ(logged.size(), marks.size());
  for (size_t i = 0; i < logged.size(); ++i) {
    const auto [at, fields] = MarkOf(logged[i]);
    const int64_t second = SecondOf(fields, at + 100 * kMs);
    ASSERT_GE(second, 0) << logged[i].payload;
    const int64_t early = static_cast<int64_t>(std::llround(advances[i] * 1e6)) - 30 * kMs;
    // msADV has a tenth of a millisecond.
    EXPECT_GE(at, second * kNanosPerSecond - early - kMs / 10) << logged[i].payload;
    if (marks[i] == '*') {
      EXPECT_EQ(advances[i], 45.0) << logged[i].payload;
      EXPECT_LT(at, second * kNanosPerSecond + 15 * kMs) << logged[i].payload;
    }
  }
  // The call ended 40 s after it began, with the line that was going out.
  // The call begins as the CONNECT goes out; its SEND is logged once its
  // last byte has gone, sixteen characters (0.13 s) later.
  const std::vector<LogEvent> ends = sim.Events("CALLEND");
  ASSERT_EQ(ends.size(), 1u);
  int64_t connected = 0;
  for (const LogEvent& e : sim.Events("SEND")) {
    if (e.payload.find("CONNECT") != std::string::npos) connected = e.at;
  }
  EXPECT_GE(ends[0].at - connected, 40 * kNanosPerSecond - 200 * kMs);
  EXPECT_LT(ends[0].at - connected, 41 * kNanosPerSecond);
}

// The European code over a 30 ms line: 78 characters, its mark, CR LF, and
// the CR written at its second's start plus the line delay.
TEST(SimulatorRunTest, EuropeanSecondBeginsAtTheCrAfterItsMark) {
  SimRun sim({"--service", "european", "--line-delay", "30", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  ASSERT_TRUE(line.is_open());
  line.Send("ATDT4953151203\r");
  ASSERT_TRUE(line.ReadUntil(
      [](const std::string& r) { return Count(r, "*\r\n") >= 3; }, 8000))
      << line.received;
  line.Close();
  EXPECT_EQ(sim.Wait(), 0);
  const std::string call = line.received.substr(line.received.find("CONNECT 1200\r\n") + 14);
  std::vector<std::string> utc;  // "YYYYMMDDHHMM" and the second, of each line
  for (size_t p = call.find("*\r\n"); p != std::string::npos; p = call.find("*\r\n", p + 1)) {
    ASSERT_GE(p, 77u);
    const std::string text = call.substr(p - 77, 78);
    EXPECT_EQ(text.find_first_not_of("0123456789"), 4u) << text;
    EXPECT_EQ(text.substr(59, 18), "0000" + std::string(14, ' ')) << text;
    utc.push_back(text.substr(37, 12) + text.substr(17, 2));
  }
  const std::vector<LogEvent> ends = sim.Events("MARKCR");
  ASSERT_GE(ends.size(), 3u);
  ASSERT_GE(utc.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto [at, fields] = MarkOf(ends[i]);
    const int64_t second = SecondOf(fields, at);
    ASSERT_GE(second, 0) << ends[i].payload;
    const CivilTime t = CivilFromEpochSeconds(second);
    char named[16];
    std::snprintf(named, sizeof named, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    EXPECT_EQ(utc[i], named) << ends[i].payload;
    EXPECT_GE(at, second * kNanosPerSecond + 30 * kMs) << ends[i].payload;
    EXPECT_LT(at, second * kNanosPerSecond + 130 * kMs) << ends[i].payload;
  }
  EXPECT_NE(sim.Log().front().payload.find("service=european line-delay=30.000"),
            std::string::npos);
}

TEST(SimulatorRunTest, FaultyModemsAnswerAsTheirScenarioSays) {
  static const struct {
    const char* scenario;
    std::vector<std::string> sends;  // each answered before the next is sent
    const char* answer;              // all that came back
  } cases[] = {
      {"numeric", {"ATV1Q0E1Z\r", "ATDT1\r"}, "ATV1Q0E1Z\r0\rATDT1\r5\r"},
      {"ok-no-cr", {"ATV1Q0E1Z\r"}, "ATV1Q0E1Z\r\r\nOK"},
      {"silent", {"ATV1Q0E1Z\r", "ATDT1\r"}, ""},
      {"busy", {"ATDT1\r", "AT\r"}, "ATDT1\r\r\nBUSY\r\nAT\r\r\nOK\r\n"},
      {"no-carrier", {"ATDT1\r"}, "ATDT1\r\r\nNO CARRIER\r\n"},
      {"no-dialtone", {"ATDT1\r"}, "ATDT1\r\r\nNO DIALTONE\r\n"},
  };
  for (const auto& c : cases) {
    SimRun sim({"--scenario", c.scenario, "--no-pace", "--dial-delay", "0.1"});
    ASSERT_TRUE(sim.WaitForLink()) << c.scenario;
    ProgramSide line(sim.link());
    for (const std::string& s : c.sends) {
      line.Send(s);
      line.ReadUntilQuiet(500, 3000);
    }
    std::string answer = line.received;
    if (std::string(c.scenario) == "numeric") answer = answer.substr(0, std::string(c.answer).size());
    EXPECT_EQ(answer, c.answer) << c.scenario;
    line.Close();
    EXPECT_EQ(sim.Wait(), 0) << c.scenario;
  }
}

TEST(SimulatorRunTest, ProgramClosingInTheMiddleOfOutputIsAHangup) {
  SimRun sim({});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  line.Send("AT" + std::string(200, 'Q') + "\r");  // 1.7 s of echo at 1200 bit/s
  SleepMs(100);
  line.Close();
  EXPECT_EQ(sim.Wait(), 0);
  std::vector<LogEvent> log = sim.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].kind, "HANGUP");
  EXPECT_EQ(sim.Stderr(), "");
}

// A program that gives up at once (a refused setting, a port it cannot use)
// opens and closes the device faster than the simulator looks at it.
TEST(SimulatorRunTest, OpenAndCloseAtOnceIsAHangup) {
  SimRun sim({});
  ASSERT_TRUE(sim.WaitForLink());
  {
    ProgramSide line(sim.link());
    ASSERT_TRUE(line.is_open());
  }
  EXPECT_EQ(sim.Wait(), 0);
  std::vector<LogEvent> log = sim.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].kind, "OPEN");
  EXPECT_EQ(log[log.size() - 2].kind, "HANGUP");
  EXPECT_EQ(sim.Stderr(), "");
}

TEST(SimulatorRunTest, VanishingModemHangsUpTheProgramsSide) {
  SimRun sim({"--scenario", "vanish-dial", "--no-pace", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.WaitForLink());
  ProgramSide line(sim.link());
  line.Send("ATDT1\r");
  EXPECT_FALSE(line.ReadUntil([](const std::string&) { return false; }, 3000));
  EXPECT_TRUE(line.hung_up);
  EXPECT_EQ(line.received, "ATDT1\r");
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(sim.Events("VANISH").size(), 1u);
  struct stat st {};
  EXPECT_NE(lstat(sim.link().c_str(), &st), 0);
}

TEST(SimulatorRunTest, StopSignalEndsCleanly) {
  static const struct {
    int sig;
    bool opened;
    const char* name;
  } cases[] = {{SIGTERM, false, "SIGTERM"}, {SIGINT, true, "SIGINT"}};
  for (const auto& c : cases) {
    SimRun sim({"--no-pace", "--dial-delay", "0"});
    ASSERT_TRUE(sim.WaitForLink()) << c.name;
    std::optional<ProgramSide> line;
    if (c.opened) {
      line.emplace(sim.link());
      line->Send("ATDT1\r");
      line->ReadUntilQuiet(200, 1000);
    }
    sim.Signal(c.sig);
    EXPECT_EQ(sim.Wait(), 0) << c.name;
    struct stat st {};
    EXPECT_NE(lstat(sim.link().c_str(), &st), 0) << c.name;
    std::vector<LogEvent> log = sim.Log();
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log[log.size() - 2].kind, "STOP") << c.name;
    EXPECT_EQ(log[log.size() - 2].payload, c.name);
    EXPECT_EQ(log.back().kind, "EXIT") << c.name;
  }
}

TEST(SimulatorRunTest, ReplacesAStaleLinkButNeverAFile) {
  TempDir dir;
  {
    std::string link = dir.path() + "/stale";
    ASSERT_EQ(symlink("/nonexistent/device", link.c_str()), 0);
    SimRun run({"--link", link}, false);
    for (int i = 0; i < 1000; ++i) {
      char target[256] = {};
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("/dev/pts/", 0) == 0) {
        break;
      }
      SleepMs(5);
    }
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
  }
  std::string path = dir.path() + "/file";
  { std::ofstream(path) << "keep me\n"; }
  SimRun run({"--link", path}, false);
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(ReadFile(path), "keep me\n");
  EXPECT_NE(run.Stderr().find(path), std::string::npos) << run.Stderr();
}

// --background returns only once the link is there, with the simulator's
// process id as its output, and leaves nothing of its own on the caller's
// output (a command substitution ends); the simulator plays on alone and ends
// with the program's hang-up. A link it cannot make is the command's status 1.
TEST(SimulatorRunTest, BackgroundReturnsOnceTheLinkIsThere) {
  TempDir dir;
  const std::string link = dir.path() + "/modem";
  const std::string log = dir.path() + "/log";
  const std::string command = std::string(MODEMSIM_BINARY) + " --link " + link + " --log " + log +
                              " --background 2>&1";
  FILE* output = popen(command.c_str(), "r");
  ASSERT_NE(output, nullptr);
  std::string printed;
  char buffer[64];
  while (fgets(buffer, sizeof buffer, output) != nullptr) printed += buffer;  // to its end
  struct stat st {};
  const bool linked = lstat(link.c_str(), &st) == 0;
  EXPECT_EQ(pclose(output), 0);
  EXPECT_TRUE(linked) << "the command returned before the link was there";
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.find_first_not_of("0123456789"), printed.size() - 1) << printed;
  const pid_t pid = static_cast<pid_t>(std::stol(printed));
  EXPECT_EQ(kill(pid, 0), 0) << "the simulator is not running";
  EXPECT_EQ(getsid(pid), pid) << "not in a session of its own";

  {
    ProgramSide program(link);
    ASSERT_TRUE(program.is_open());
    program.Send("AT\r");
    EXPECT_TRUE(program.ReadUntil([](const std::string& r) { return r.find("OK\r\n") != std::string::npos; },
                                  2000))
        << program.received;
  }
  // Its end, by its log: the process, no child of ours, may stay a zombie
  // until whoever adopted it reaps it.
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = ReadFile(log).find(" HANGUP\n") != std::string::npos;
    if (!ended) SleepMs(5);
  }
  EXPECT_TRUE(ended) << "the simulator goes on after the hang-up:\n" << ReadFile(log);
  if (!ended) kill(pid, SIGKILL);

  SimRun failed({"--link", dir.path() + "/missing/modem", "--background"}, false);
  EXPECT_EQ(failed.Wait(), 1);
  EXPECT_EQ(failed.Stdout(), "");
  EXPECT_NE(failed.Stderr().find("cannot create the link"), std::string::npos) << failed.Stderr();
}

TEST(SimulatorRunTest, CommandLineHelpAndErrors) {
  SimRun help({"--help"}, false);
  EXPECT_EQ(help.Wait(), 0);
  std::string text = help.Stdout();
  EXPECT_EQ(text.rfind("Usage: modemsim --link PATH", 0), 0u) << text;
  for (const char* name : {"normal", "silent", "numeric", "ok-no-cr", "busy", "no-carrier",
                           "no-dialtone", "no-mark", "control", "flood", "flood-open", "noise",
                           "high-bytes", "chatter", "long-line", "vanish-dial", "vanish-mark",
                           "lost-cr", "vanish-cr"}) {
    EXPECT_NE(text.find(std::string("  ") + name + " "), std::string::npos) << name;
  }

  for (const char* request : {"--version", "-V"}) {
    SimRun version({request}, false);
    EXPECT_EQ(version.Wait(), 0) << request;
    std::string v = version.Stdout();
    EXPECT_EQ(v.rfind("modemsim ", 0), 0u) << v;
    EXPECT_TRUE(v.size() > 10 && v.back() == '\n' && v.find('\n') == v.size() - 1 &&
                v.find_first_not_of("0123456789.", 9) == v.size() - 1)
        << v;
    EXPECT_EQ(version.Stderr(), "") << request;
  }

  static const std::vector<std::string> bad[] = {{},
                                                 {"--link", "/tmp/x", "--scenario", "nope"},
                                                 {"--link", "/tmp/x", "--cps", "0"},
                                                 {"--link", "/tmp/x", "--format", "3"}};
  for (const auto& args : bad) {
    SimRun run(args, false);
    EXPECT_EQ(run.Wait(), 2) << args.size();
    EXPECT_EQ(run.Stderr().rfind("modemsim: ", 0), 0u) << run.Stderr();
    EXPECT_NE(run.Stderr().find("--help"), std::string::npos) << run.Stderr();
  }
}

}  // namespace
}  // namespace modemsim
