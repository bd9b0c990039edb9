#include "platform/clock_file.h"
#include "platform/time_sources.h"

#include <dirent.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/errors.h"
#include "app/local_clock.h"
#include "app/report.h"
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
  // readings of the system clock. A step of the system clock meanwhile (the
  // machine's own time keeping) shows as a bracket turned round or wider
  // than a millisecond: that try is taken again.
  static void ExpectOffset(TimeSource& source, int64_t offset, const std::string& what) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int64_t before = SystemNs();
      const int64_t now = source.NowNs();
      const int64_t after = SystemNs();
      if (after < before || after - before > 1'000'000) continue;
      EXPECT_LE(before + offset, now) << what;
      EXPECT_GE(after + offset, now) << what;
      return;
    }
    ADD_FAILURE() << what << ": the system clock moved at every try";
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

// The cause of a refused file says what is wrong with it: an integer too
// large even for the offset's 64 bits lies beyond 200 years like any other
// too large, and is not "something other than one offset".
TEST_F(FileTimeSourceTest, ARefusedFileNamesItsFault) {
  static const struct {
    const char* content;
    const char* cause;  // after "<path>: "
  } cases[] = {
      {"6311390400000000001\n", "the offset lies beyond 200 years"},
      {"99999999999999999999999\n", "the offset lies beyond 200 years"},
      {"-99999999999999999999999\n", "the offset lies beyond 200 years"},
      {"+99999999999999999999999\n", "the offset lies beyond 200 years"},
      {"99999999999999999999999x\n", "holds something other than one offset in nanoseconds"},
      {"99999999999999999999999 1\n", "holds something other than one offset in nanoseconds"},
      {"1.5\n", "holds something other than one offset in nanoseconds"},
  };
  for (const auto& c : cases) {
    WriteFile(c.content);
    ResetReport();
    FileTimeSource source(path_);
    EXPECT_EQ(source.CheckSettable(), err::kPathFileAccess) << c.content;
    EXPECT_EQ(Report().cause, path_ + ": " + c.cause) << c.content;
  }
  ResetReport();
}

// Just before the rename the name must still hold the file that was read,
// or still nothing: a file put in its place, or made where there was none,
// after the read is left as it is and the set refused. A source's own
// rewrites are what it wrote, so it goes on setting.
TEST_F(FileTimeSourceTest, ANameThatChangedSinceTheReadIsNotReplaced) {
  const std::string other = folder_ + "/other";
  static const struct {
    const char* name;
    bool file_at_read;
    bool replace;  // true: another file renamed onto the name; false: removed
  } cases[] = {
      {"replaced by another file", true, true},
      {"made where there was none", false, true},
      {"removed", true, false},
  };
  for (const auto& c : cases) {
    std::remove(path_.c_str());
    if (c.file_at_read) WriteFile("5\n");
    FileTimeSource source(path_);
    ExpectOffset(source, c.file_at_read ? 5 : 0, c.name);
    if (c.replace) {
      std::ofstream(other) << "77\n";
      ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path_.c_str()), 0);
    }
    ResetReport();
    EXPECT_EQ(source.Set(SystemNs() + kHourNs), err::kPathFileAccess) << c.name;
    EXPECT_NE(Report().cause.find("since it was read"), std::string::npos) << Report().cause;
    EXPECT_EQ(ReadFile(), c.replace ? std::optional<std::string>("77\n") : std::nullopt) << c.name;
    EXPECT_EQ(Entries().size(), c.replace ? 1u : 0u) << c.name << ": the new file stayed";
  }
  std::remove(path_.c_str());
  FileTimeSource source(path_);
  ExpectOffset(source, 0, "none yet");
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(source.Set(SystemNs() + i * kHourNs), 0) << i;
  ResetReport();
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


// What lies at the clock file's path, as the tests make it.
enum class Odd { kDeviceNode, kFolder, kFifo, kDanglingLink, kLinkToFile, kHugeOffset };

// Anything at the path that is not a regular file, after the links, is error
// 75 and stays as it was: never read as empty, never replaced. A dangling
// link's target is made where it points, and a link to a file has that file
// rewritten; the link stays either way.
TEST_F(FileTimeSourceTest, LeavesWhatIsNotARegularFileAlone) {
  static const struct {
    const char* name;
    Odd odd;
    bool good;
  } cases[] = {
      {"device node", Odd::kDeviceNode, false}, {"folder", Odd::kFolder, false},
      {"FIFO", Odd::kFifo, false},              {"dangling link", Odd::kDanglingLink, true},
      {"link to a file", Odd::kLinkToFile, true}, {"huge offset", Odd::kHugeOffset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string target_path = folder_ + "/target";
    switch (c.odd) {
      case Odd::kDeviceNode:
        // A private copy of /dev/null.
        if (mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          if (errno == EPERM) continue;  // no CAP_MKNOD here
          FAIL() << "mknod: " << std::strerror(errno);
        }
        break;
      case Odd::kFolder:
        ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
        break;
      case Odd::kFifo:
        ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        break;
      case Odd::kDanglingLink:
        ASSERT_EQ(symlink("target", path_.c_str()), 0);
        break;
      case Odd::kLinkToFile:
        std::ofstream(target_path) << "0\n";
        ASSERT_EQ(symlink("target", path_.c_str()), 0);
        break;
      case Odd::kHugeOffset:
        WriteFile("7500000000000000000\n");
        break;
    }
    struct stat before {};
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    const std::vector<std::string> entries = Entries();
    trap_.Clear();
    // The first reading of one source raises the refusal and reads the
    // system time; another refuses the check before the call and the set.
    const int64_t now = FileTimeSource(path_).NowNs();
    FileTimeSource source(path_);
    EXPECT_EQ(source.CheckSettable(), c.good ? 0 : err::kPathFileAccess);
    if (!c.good) {
      EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kPathFileAccess});
      EXPECT_NEAR(static_cast<double>(now), static_cast<double>(SystemNs()), 1e9);
      EXPECT_EQ(source.Set(SystemNs() + kHourNs), err::kPathFileAccess);
      struct stat after {};
      ASSERT_EQ(lstat(path_.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_rdev, before.st_rdev);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(Entries(), entries);
      continue;
    }
    EXPECT_TRUE(trap_.codes().empty());
    ASSERT_EQ(source.Set(SystemNs() + kHourNs), 0);
    struct stat link {};
    ASSERT_EQ(lstat(path_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    std::ifstream in(target_path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NEAR(static_cast<double>(std::stoll(line)), static_cast<double>(kHourNs), 1e9) << line;
    EXPECT_EQ(Entries().size(), 2u);  // the link and its target
    FileTimeSource again(path_);
    ExpectOffset(again, std::stoll(line), "read back through the link");
  }
}

// Before the call: a missing or good file in a folder that takes the
// rewrite is settable; a folder that is not there, or a file that reads
// badly, is not.
TEST_F(FileTimeSourceTest, CheckSettableLooksAtTheFileAndItsFolder) {
  static const struct {
    const char* content;  // nullptr: no file
    const char* path;     // under the test's folder
    int expected;
  } cases[] = {
      {nullptr, "/clock", 0},
      {"42\n", "/clock", 0},
      {"", "/clock", 0},
      {"garbage\n", "/clock", err::kPathFileAccess},
      {nullptr, "/none/clock", err::kPathFileAccess},
  };
  for (const auto& c : cases) {
    std::remove(path_.c_str());
    if (c.content) WriteFile(c.content);
    FileTimeSource source(folder_ + c.path);
    EXPECT_EQ(source.CheckSettable(), c.expected) << c.path << " " << (c.content ? c.content : "-");
    EXPECT_EQ(ReadFile(), c.content ? std::optional<std::string>(c.content) : std::nullopt);
    EXPECT_EQ(Entries().size(), c.content ? 1u : 0u) << "the check changed the folder";
  }
}

// The rights of an ordinary user: a folder it cannot write refuses the
// rewrite before the call, one it can write takes it, and the system clock
// cannot be set. Each in a child that gives up root first.
TEST_F(FileTimeSourceTest, CheckSettableWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);  // readable, not writable, for others
  WriteFile("0\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  const std::string open_folder = folder_ + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
  auto as_nobody = [](auto check) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    _exit(check());
  };
  EXPECT_EXIT(as_nobody([&] { return FileTimeSource(path_).CheckSettable(); }),
              ::testing::ExitedWithCode(err::kPathFileAccess), "");
  EXPECT_EXIT(as_nobody([&] { return FileTimeSource(open_folder + "/clock").CheckSettable(); }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(as_nobody([] { return SystemTimeSource().CheckSettable(); }),
              ::testing::ExitedWithCode(err::kPermissionDenied), "");
  rmdir(open_folder.c_str());
  EXPECT_EQ(ReadFile(), "0\n");
}

// In a sticky folder (/tmp) that anyone may write, a file is replaced only
// by its owner, the folder's owner or a process with CAP_FOWNER; the check
// refuses the others before the call, as the rename would, and names the
// rename's own cause.
TEST_F(FileTimeSourceTest, CheckSettableInAStickyFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kOther = 65533;
  static const struct {
    const char* name;
    uid_t folder_owner;
    std::optional<uid_t> file_owner;  // nothing: no file yet
    uid_t run_as;                     // 0: root without CAP_FOWNER
    int expected;
  } cases[] = {
      {"another's file", 0, 0, kNobody, err::kPathFileAccess},
      {"another's file, another's folder", kOther, kOther, kNobody, err::kPathFileAccess},
      {"own file", 0, kNobody, kNobody, 0},
      {"own folder", kNobody, 0, kNobody, 0},
      {"no file yet", 0, std::nullopt, kNobody, 0},
      {"root without CAP_FOWNER", kOther, kOther, 0, err::kPathFileAccess},
  };
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);  // nobody may pass through it
  const std::string sticky = folder_ + "/sticky";
  const std::string clock = sticky + "/clock";
  for (const auto& c : cases) {
    std::remove(clock.c_str());
    rmdir(sticky.c_str());
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(sticky.c_str(), c.folder_owner, c.folder_owner), 0);
    if (c.file_owner) {
      std::ofstream(clock) << "0\n";
      ASSERT_EQ(chmod(clock.c_str(), 0644), 0);
      ASSERT_EQ(chown(clock.c_str(), *c.file_owner, *c.file_owner), 0);
    }
    EXPECT_EXIT(
        {
          if (c.run_as != 0) {
            if (setresgid(c.run_as, c.run_as, c.run_as) != 0 ||
                setresuid(c.run_as, c.run_as, c.run_as) != 0) {
              _exit(99);
            }
          } else {
            __user_cap_header_struct header{};
            header.version = _LINUX_CAPABILITY_VERSION_3;
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            if (syscall(SYS_capget, &header, data) != 0) _exit(98);
            data[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
            if (syscall(SYS_capset, &header, data) != 0) _exit(98);
          }
          ResetReport();
          const int refused = FileTimeSource(clock).CheckSettable();
          const bool cause_named =
              Report().cause == clock + ": cannot be rewritten: Operation not permitted";
          _exit(refused != 0 && !cause_named ? 97 : refused);
        },
        ::testing::ExitedWithCode(c.expected), "")
        << c.name;
  }
  std::remove(clock.c_str());
  rmdir(sticky.c_str());
}

// A clock file whose name is as long as a name can be is rewritten too: the
// new file beside it has a short name of its own.
TEST_F(FileTimeSourceTest, RewritesAFileWithTheLongestName) {
  const std::string name(NAME_MAX, 'c');
  const std::string path = folder_ + "/" + name;
  std::ofstream(path) << "0\n";
  FileTimeSource source(path);
  ASSERT_EQ(source.CheckSettable(), 0);
  ASSERT_EQ(source.Set(SystemNs() + kHourNs), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{name});
  FileTimeSource again(path);
  const int64_t offset = again.NowNs() - SystemNs();
  EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(kHourNs), 1e9);
  std::remove(path.c_str());
}

// The id of a process that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The name of the new file that one rewrite makes beside the clock file, as
// the folder saw it made.
std::string NewFileName(const std::string& folder, FileTimeSource& source) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE) < 0) return {};
  std::string name;
  if (source.Set(SystemNs()) == 0) {
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(fd, events, sizeof events);
    if (n > 0) {
      const auto* event = reinterpret_cast<const inotify_event*>(events);
      if (event->len > 0) name = event->name;
    }
  }
  close(fd);
  return name;
}

// The new files that killed runs left for this clock file are removed at the
// next rewrite; those of a run still going, those of another clock file in
// the same folder, and anything else there, stay.
TEST_F(FileTimeSourceTest, ARewriteRemovesOnlyTheLeftoversOfGoneRuns) {
  FileTimeSource clock(path_);
  FileTimeSource other(folder_ + "/other");
  const std::string mine = NewFileName(folder_, clock);
  const std::string theirs = NewFileName(folder_, other);
  // ".telclock-<tag>-<pid>.XXXXXX": short, with this process's id.
  const std::string pid = "-" + std::to_string(getpid()) + ".";
  ASSERT_TRUE(mine.starts_with(".telclock-") && mine.find(pid) != std::string::npos) << mine;
  ASSERT_TRUE(theirs.starts_with(".telclock-") && theirs != mine) << theirs;
  ASSERT_LT(mine.size(), 48u) << mine;
  const std::string prefix = mine.substr(0, mine.find(pid) + 1);
  const std::string other_prefix = theirs.substr(0, theirs.rfind('-') + 1);
  ASSERT_NE(prefix, other_prefix);

  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getppid());
  const std::string removed = prefix + gone + ".AAAAAA";
  const std::vector<std::string> kept = {
      prefix + alive + ".BBBBBB",        // a run still going
      other_prefix + gone + ".CCCCCC",   // another clock file's
      prefix + gone + ".DDDDDDD",        // not the pattern
      prefix + gone + ".EEEEEE",         // not a regular file
      "clock.XXXXXX",                    // not ours at all
  };
  for (const std::string& name : {removed, kept[0], kept[1], kept[2], kept[4]}) {
    std::ofstream(folder_ + "/" + name) << "123\n";
  }
  ASSERT_EQ(mkfifo((folder_ + "/" + kept[3]).c_str(), 0600), 0);

  ASSERT_EQ(clock.Set(SystemNs() + kHourNs), 0);
  std::vector<std::string> expected = kept;
  expected.push_back("clock");
  expected.push_back("other");
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

// A rewrite killed at any instant leaves the file holding one offset, the
// old one or the new; whatever new file it left is gone after the next one.
TEST_F(FileTimeSourceTest, ARewriteKilledAtAnyInstantLeavesOneOffset) {
  WriteFile("0\n");
  std::mt19937 random(12345);
  int leftovers = 0;
  for (int i = 0; i < 150; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      FileTimeSource source(path_);
      for (int64_t n = 1;; ++n) source.Set(SystemNs() + n * kNsPerSecond);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const std::optional<std::string> content = ReadFile();
    ASSERT_TRUE(content.has_value()) << "kill " << i << ": the file is gone";
    const bool one_integer = content->size() >= 2 && content->back() == '\n' &&
                             content->find_first_not_of("-0123456789\n") == std::string::npos &&
                             content->find('\n') == content->size() - 1;
    ASSERT_TRUE(one_integer) << "kill " << i << ": \"" << *content << '"';
    leftovers += static_cast<int>(Entries().size()) - 1;

    FileTimeSource next(path_);
    ASSERT_EQ(next.Set(SystemNs()), 0);
    ASSERT_EQ(Entries(), std::vector<std::string>{"clock"}) << "after kill " << i;
  }
  RecordProperty("leftovers", leftovers);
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
