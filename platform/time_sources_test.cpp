#include "platform/time_sources.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/errors.h"
#include "app/local_clock.h"
#include "testing/recording_error_trap.h"
#include "testing/scoped_zone.h"

namespace telclock::platform {
namespace {

using testing::RecordingErrorTrap;
using testing::ScopedZone;

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kHourNs = 3600 * kNsPerSecond;

int64_t SystemNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// A temporary folder with the clock file in it, an error trap that records
// the code and lets the run go on, and TZ put back afterwards.
class FileTimeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/telclock-clock-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/clock";
  }
  void TearDown() override {
    for (const std::string& name : Entries()) std::remove((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }

  void WriteFile(const std::string& content) const { std::ofstream(path_) << content; }
  std::optional<std::string> ReadFile() const {
    std::ifstream in(path_);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The names in the folder, "." and ".." left out.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }
  // The offset the source reads against the system clock, bracketed by two
  // readings of the system clock.
  static void ExpectOffset(TimeSource& source, int64_t offset, const std::string& what) {
    const int64_t before = SystemNs();
    const int64_t now = source.NowNs();
    const int64_t after = SystemNs();
    EXPECT_LE(before + offset, now) << what;
    EXPECT_GE(after + offset, now) << what;
  }

  std::string folder_;
  std::string path_;
  RecordingErrorTrap trap_;
  ScopedZone zone_;  // a test may switch TZ; it comes back afterwards
};

TEST_F(FileTimeSourceTest, ReadsTheOffsetOrRefusesTheFile) {
  static const struct {
    const char* content;  // nullptr: no file
    std::optional<int64_t> offset;  // nothing: error 75
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"\n", 0},
      {"3600000000000\n", 3'600'000'000'000},
      {"-5", -5},
      {"+7\n", 7},
      {"  42 \r\n", 42},
      // Within 200 years of 365.2425 days either way, and no further.
      {"6311390400000000000\n", 6'311'390'400'000'000'000},
      {"-6311390400000000000\n", -6'311'390'400'000'000'000},
      {"6311390400000000001\n", {}},
      {"-6311390400000000001\n", {}},
      {"7500000000000000000\n", {}},
      {"-9000000000000000000\n", {}},
      {"abc\n", {}},
      {"12 34\n", {}},
      {"1.5\n", {}},
      {"1e9\n", {}},
      {"--5\n", {}},
      {"+-5\n", {}},
      {"+\n", {}},
      {"5\n6\n", {}},
      {"99999999999999999999\n", {}},
  };
  for (const auto& c : cases) {
    const std::string what = c.content ? std::string("\"") + c.content + '"' : "no file";
    std::remove(path_.c_str());
    if (c.content) WriteFile(c.content);
    trap_.Clear();
    FileTimeSource source(path_);
    if (c.offset) {
      ExpectOffset(source, *c.offset, what);
      EXPECT_TRUE(trap_.codes().empty()) << what;
    } else {
      // Raised once, at the first reading; the system time meanwhile.
      ExpectOffset(source, 0, what);
      ExpectOffset(source, 0, what);
      EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kPathFileAccess}) << what;
      EXPECT_EQ(source.Set(SystemNs() + kHourNs), err::kPathFileAccess) << what;
      EXPECT_EQ(ReadFile(), c.content) << what;
      EXPECT_EQ(Entries(), std::vector<std::string>{"clock"}) << what;
    }
  }
}

TEST_F(FileTimeSourceTest, ASetIsSeenByASecondReaderAndKeptInMemory) {
  FileTimeSource first(path_);
  ExpectOffset(first, 0, "before");
  ASSERT_EQ(first.Set(SystemNs() + kHourNs), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"clock"});
  const std::optional<std::string> line = ReadFile();
  ASSERT_TRUE(line);
  const int64_t offset = std::stoll(*line);
  EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(kHourNs), 1e9) << *line;
  EXPECT_EQ(*line, std::to_string(offset) + "\n");

  FileTimeSource second(path_);
  ExpectOffset(second, offset, "second reader");
  // The first reader keeps what it set, whatever the file says later.
  WriteFile("0\n");
  ExpectOffset(first, offset, "first reader");
}

// A reader of the file sees the old offset or the new one, never a part.
TEST_F(FileTimeSourceTest, TheRewriteIsAtomic) {
  WriteFile("0\n");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::string bad_content;
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(path_);
      std::ostringstream out;
      out << in.rdbuf();
      const std::string content = out.str();
      ++reads;
      const bool whole = content.size() >= 2 && content.back() == '\n' &&
                         content.find_first_not_of("-0123456789\n") == std::string::npos;
      if (!whole && bad++ == 0) bad_content = content;
    }
  });
  FileTimeSource source(path_);
  for (int i = 1; i <= 200; ++i) ASSERT_EQ(source.Set(SystemNs() + i * kHourNs), 0);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "first partial content: \"" << bad_content << '"';
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"clock"});
}

TEST_F(FileTimeSourceTest, AFileThatCannotBeWrittenChangesNothing) {
  // A folder that does not exist: offset 0 to read, nowhere to write.
  FileTimeSource missing(folder_ + "/none/clock");
  ExpectOffset(missing, 0, "missing folder");
  EXPECT_EQ(missing.Set(SystemNs() + kHourNs), err::kPathFileAccess);
  ExpectOffset(missing, 0, "after the refused set");
  // A folder in the file's place cannot be read either.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  FileTimeSource folder(path_);
  ExpectOffset(folder, 0, "folder");
  EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kPathFileAccess});
  EXPECT_EQ(folder.Set(SystemNs() + kHourNs), err::kPathFileAccess);
  rmdir(path_.c_str());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FileTimeSourceTest, KeepsThePermissionsOfTheFileItReplaces) {
  WriteFile("0\n");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  FileTimeSource source(path_);
  ASSERT_EQ(source.Set(SystemNs()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The offset moves the instant; the run's difference decides how it reads,
// and TZ plays no part.
TEST_F(FileTimeSourceTest, TheSameOffsetReadsAtTheRunsDifference) {
  {
    FileTimeSource source(path_);
    LocalClock clock(source, -5);
    clock.SetDate("12-22-2026");
    clock.SetTime("05:00:00");
    ASSERT_TRUE(trap_.codes().empty());
    EXPECT_EQ(clock.DateText(), "12-22-2026");
  }
  static const struct {
    const char* tz;
    int hours;
    const char* date;
    const char* time_prefix;  // the seconds run on meanwhile
  } cases[] = {
      {"UTC", 0, "12-22-2026", "10:00:0"},
      {"JST-9", 0, "12-22-2026", "10:00:0"},
      {"UTC", 9, "12-22-2026", "19:00:0"},
      {"EST5EDT,M3.2.0,M11.1.0", -5, "12-22-2026", "05:00:0"},
      {"UTC", -11, "12-21-2026", "23:00:0"},
  };
  for (const auto& c : cases) {
    zone_.Use(c.tz);
    FileTimeSource source(path_);
    LocalClock clock(source, c.hours);
    EXPECT_EQ(clock.DateText(), c.date) << c.tz << " " << c.hours;
    EXPECT_EQ(clock.TimeText().substr(0, 7), c.time_prefix) << c.tz << " " << c.hours;
  }
  EXPECT_TRUE(trap_.codes().empty());
}

TEST(TimeSourceFromEnvironmentTest, TheFileWhenNamedElseTheSystemClock) {
  const char* saved = std::getenv("TELCLOCK_CLOCK_FILE");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("TELCLOCK_CLOCK_FILE");
  EXPECT_NE(dynamic_cast<SystemTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  setenv("TELCLOCK_CLOCK_FILE", "", 1);
  EXPECT_NE(dynamic_cast<SystemTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  setenv("TELCLOCK_CLOCK_FILE", "/tmp/telclock-clock-never-written", 1);
  EXPECT_NE(dynamic_cast<FileTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  if (restore) {
    setenv("TELCLOCK_CLOCK_FILE", restore->c_str(), 1);
  } else {
    unsetenv("TELCLOCK_CLOCK_FILE");
  }
}

TEST(SystemTimeSourceTest, ReadsTheSystemClock) {
  SystemTimeSource source;
  const int64_t before = SystemNs();
  const int64_t now = source.NowNs();
  EXPECT_LE(before, now);
  EXPECT_GE(SystemNs(), now);
}

// Without the right to set the clock (as an ordinary user) the refusal is
// code 70. The child gives up root first, so the system clock is never set.
TEST(SystemTimeSourceDeathTest, ASetWithoutTheRightIsPermissionDenied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(99);
        SystemTimeSource source;
        _exit(source.Set(source.NowNs()));
      },
      ::testing::ExitedWithCode(err::kPermissionDenied), "");
}

// A clock file reached through a symbolic link is rewritten where the link
// points, and the link stays a link.
TEST_F(FileTimeSourceTest, FollowsASymbolicLinkToTheFile) {
  WriteFile("0\n");
  const std::string link = folder_ + "/clock-link";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  FileTimeSource source(link);
  ASSERT_EQ(source.Set(SystemNs() + kHourNs), 0);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::optional<std::string> line = ReadFile();
  ASSERT_TRUE(line);
  EXPECT_NEAR(static_cast<double>(std::stoll(*line)), static_cast<double>(kHourNs), 1e9) << *line;
  unlink(link.c_str());
}

}  // namespace
}  // namespace telclock::platform
