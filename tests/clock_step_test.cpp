// How the clock is set, end to end: the time and the date in one rewrite of
// the clock file, so that no kill between two leaves the clock a day off.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 60s;

// Counts the renames onto one name in a folder (a rewrite of the clock file
// ends with one) while it lives.
class RenameCounter {
 public:
  RenameCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The new file's IN_CREATE stands between two renames, which the kernel
    // would otherwise merge into one event while neither has been read.
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~RenameCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Watching() const { return fd_ >= 0; }
  // The renames onto the name so far.
  int Count() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

struct StepCase {
  const char* name;
  const char* program;
  const char* start;  // the service's UTC at modemsim's start
  const char* diff;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// The clock starts days behind, so that the date changes as well as the time.
const StepCase kStepCases[] = {
    {"Telclock", "telclock", "2026-07-01 12:00:00", "/D+0"},
    {"Telclkfd", "telclkfd", "2026-07-01 12:00:00", "/D+0"},
    // The local date is the next day's at +5.
    {"LocalNextDay", "telclock", "2026-12-31 21:00:00", "/D+5"},
};

class ClockStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClockStepTest, TimeAndDateAreOneRewrite) {
  const StepCase& c = GetParam();
  ModemSimRun sim("normal", {"--start", c.start, "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::time_point(
      std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h));
  RenameCounter renames(std::filesystem::path(clock.Path()).parent_path().string(),
                        std::filesystem::path(clock.Path()).filename().string());
  ASSERT_TRUE(renames.Watching()) << std::strerror(errno);

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run(ProgramPath(c.program), {"/N123", c.diff}, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  ASSERT_EQ(status, 0) << screen.Dump() << run.Errors();
  EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
  EXPECT_EQ(renames.Count(), 1) << "the clock file was not rewritten exactly once";
  // The virtual clock reads the service's UTC, its date included.
  std::optional<ModemSimMark> mark;
  int marks = 0;
  for (const auto& line : sim.Log()) {
    if (line.kind == "MARK" && marks++ == 1) mark = ParseModemSimMark(line);
  }
  ASSERT_TRUE(mark.has_value()) << "no second mark in modemsim's log";
  const auto now = clock.Now();
  ASSERT_TRUE(now.has_value()) << clock.Contents();
  const auto since_mark =
      *now - std::chrono::system_clock::time_point(mark->utc) -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count() -
          mark->at));
  EXPECT_LT(std::chrono::abs(since_mark), 1s)
      << "the clock reads " << std::chrono::duration<double>(since_mark).count()
      << " s from the service";
}

INSTANTIATE_TEST_SUITE_P(Programs, ClockStepTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
