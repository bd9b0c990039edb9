#include "platform/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace telclock::platform {
namespace {

TEST(LockFileNameTest, FollowsTheSerialProgramsConvention) {
  static const struct {
    const char* device;
    const char* name;
  } kCases[] = {
      {"/dev/ttyS0", "LCK..ttyS0"},
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/pts/3", "LCK..pts_3"},
      {"/dev/serial/by-id/usb-modem", "LCK..serial_by-id_usb-modem"},
      {"/tmp/sim/modem", "LCK..modem"},
      {"modem", "LCK..modem"},
  };
  for (const auto& c : kCases) EXPECT_EQ(LockFileName(c.device), c.name) << c.device;
}

TEST(LockFileNameTest, ReadsTheHolderFromEveryForm) {
  const int32_t binary_pid = 4321;
  const std::string binary(reinterpret_cast<const char*>(&binary_pid), sizeof binary_pid);
  static const struct {
    std::string text;
    pid_t pid;
  } kCases[] = {
      {"      1234\n", 1234},
      {"1234\n", 1234},
      {"     13016 minicom root\n", 13016},
      {binary, 4321},
      {"", 0},
      {"\n", 0},
      {"garbage\n", 0},
      {"12ab\n", 0},
      {"-5\n", 0},
      {"99999999999\n", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(LockHolderFromText(c.text), c.pid) << c.text;
}

class DeviceLockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lock_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    lock_path_ = folder_ + "/LCK..pts_42";
  }
  void TearDown() override {
    for (const std::string& name : Names()) unlink((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }
  std::string Contents() const {
    std::ifstream in(lock_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Plant(const std::string& text) const {
    std::ofstream(lock_path_) << text;
  }
  static std::string TextOf(pid_t pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
  }
  // A process that lives until the test ends.
  pid_t LiveProcess() {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    children_.push_back(child);
    return child;
  }
  // The id of a process that has ended.
  static pid_t GoneProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
  }

  std::string folder_;
  std::string lock_path_;
  std::vector<pid_t> children_;
};

TEST_F(DeviceLockFileTest, OursNamesThisProcessAndGoesAtRelease) {
  DeviceLockFile lock(folder_);
  ASSERT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked);
  EXPECT_TRUE(lock.locked());
  EXPECT_EQ(lock.path(), lock_path_);
  EXPECT_EQ(Contents(), TextOf(getpid()));
  EXPECT_EQ(Contents().size(), 11u);
  struct stat st {};
  ASSERT_EQ(stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "others must be able to read it";
  // Only the lock is there: the temporary file it was made from is gone.
  EXPECT_EQ(Names(), std::vector<std::string>{"LCK..pts_42"});

  // A second taker in this process finds it held.
  DeviceLockFile second(folder_);
  EXPECT_EQ(second.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kHeld);
  EXPECT_EQ(second.holder(), getpid());
  second.Release();
  EXPECT_EQ(Contents(), TextOf(getpid()));

  lock.Release();
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(Names().empty());
}

TEST_F(DeviceLockFileTest, ALockOfALiveProcessOrNoneIsHeldAndLeftAlone) {
  const pid_t live = LiveProcess();
  static const char* const kNoProcess[] = {"", "garbage\n"};
  struct Case {
    std::string text;
    pid_t holder;
  };
  std::vector<Case> cases = {{TextOf(live), live}, {"  " + std::to_string(live) + " minicom root\n", live}};
  for (const char* text : kNoProcess) cases.push_back({text, 0});
  for (const Case& c : cases) {
    Plant(c.text);
    DeviceLockFile lock(folder_);
    EXPECT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kHeld) << c.text;
    EXPECT_EQ(lock.holder(), c.holder) << c.text;
    EXPECT_FALSE(lock.locked()) << c.text;
    lock.Release();
    EXPECT_EQ(Contents(), c.text);
    EXPECT_EQ(Names(), std::vector<std::string>{"LCK..pts_42"}) << c.text;
  }
}

// A lock older than the process its id now names was left by an earlier
// process of that id: stale, however alive the new one is.
TEST_F(DeviceLockFileTest, ALockOlderThanItsProcessIsStale) {
  const pid_t live = LiveProcess();
  Plant(TextOf(live));
  const timeval long_ago[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimes(lock_path_.c_str(), long_ago), 0);
  DeviceLockFile lock(folder_);
  EXPECT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked);
  EXPECT_EQ(Contents(), TextOf(getpid()));
}

TEST_F(DeviceLockFileTest, AStaleLockIsReplaced) {
  // A process that has gone, and a leftover of an earlier process that had
  // our process id.
  for (const pid_t stale : {GoneProcess(), getpid()}) {
    Plant(TextOf(stale));
    DeviceLockFile lock(folder_);
    ASSERT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked) << stale;
    EXPECT_EQ(Contents(), TextOf(getpid()));
    lock.Release();
    EXPECT_TRUE(Names().empty());
  }
}

TEST_F(DeviceLockFileTest, AFolderThatTakesNoLockMeansNoLockFile) {
  DeviceLockFile lock(folder_ + "/missing");
  EXPECT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kUnlocked);
  EXPECT_FALSE(lock.locked());
  lock.Release();
  EXPECT_TRUE(Names().empty());
}

// Another user's stale lock in a sticky folder (as /run/lock is) cannot be
// removed; it holds nobody out, so the run goes on with flock alone.
TEST_F(DeviceLockFileTest, AStaleLockThatCannotBeRemovedMeansNoLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  const std::string stale = TextOf(GoneProcess());
  Plant(stale);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    DeviceLockFile lock(folder_);
    const DeviceLockFile::Outcome outcome = lock.Acquire("/dev/pts/42");
    _exit(static_cast<int>(outcome));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(DeviceLockFile::Outcome::kUnlocked));
  EXPECT_EQ(Contents(), stale);
  EXPECT_EQ(Names(), std::vector<std::string>{"LCK..pts_42"});
}

TEST_F(DeviceLockFileTest, ReleaseLeavesALockThatIsNoLongerOurs) {
  DeviceLockFile lock(folder_);
  ASSERT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked);
  const std::string other = TextOf(LiveProcess());
  Plant(other);  // another program took it over as stale
  lock.Release();
  EXPECT_EQ(Contents(), other);
}

}  // namespace
}  // namespace telclock::platform
