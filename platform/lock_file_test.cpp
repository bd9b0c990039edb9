#include "platform/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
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
  // Puts the last change of `path` (itself, not what a link names) a minute
  // back: long past the few seconds a lock naming no process is left alone.
  static void Age(const std::string& path) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The outcome of an Acquire in a child process, which is killed when it
  // takes longer than a second: nothing then.
  std::optional<DeviceLockFile::Outcome> AcquireInTime(std::string* held_by = nullptr) const {
    int told[2];
    if (pipe(told) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
      close(told[0]);
      DeviceLockFile lock(folder_);
      const char outcome = static_cast<char>(lock.Acquire("/dev/pts/42"));
      const std::string text = outcome + lock.held_by();
      if (write(told[1], text.data(), text.size()) < 0) _exit(1);
      _exit(0);  // the lock stays
    }
    close(told[1]);
    std::string text;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);;) {
      char buffer[512];
      pollfd p{told[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        const ssize_t n = read(told[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      }
    }
    close(told[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (text.empty()) return std::nullopt;
    if (held_by != nullptr) *held_by = text.substr(1);
    return static_cast<DeviceLockFile::Outcome>(text[0]);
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

// The UUCP rule: a live process holds its lock whatever the file's times,
// which follow the wall clock (a forward step of it makes every lock look
// old), and a lock from before its process started is no exception.
TEST_F(DeviceLockFileTest, ALiveLockIsHeldWhateverItsTimes) {
  const pid_t live = LiveProcess();
  static const time_t kTimes[] = {0, 946684800 /* 2000-01-01 */, time(nullptr) - 86400,
                                  time(nullptr) + 86400 * 365};
  for (const time_t when : kTimes) {
    Plant(TextOf(live));
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(lock_path_.c_str(), times), 0);
    DeviceLockFile lock(folder_);
    EXPECT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kHeld) << when;
    EXPECT_EQ(lock.holder(), live) << when;
    EXPECT_EQ(Contents(), TextOf(live)) << when;
  }
}

// Many takers of one stale lock at the same moment: each time exactly one
// of them takes it, and the lock file names that one.
TEST_F(DeviceLockFileTest, AStaleLockIsTakenOverByOneOfManyAtOnce) {
  constexpr int kTakers = 6;
  constexpr int kRounds = 200;
  int two_or_more = 0;
  int none = 0;
  int misnamed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A lock of a process that has gone, and one that has named no process
    // for long.
    if (round % 2 == 0) {
      Plant(TextOf(GoneProcess()));
    } else {
      Plant("");
      Age(lock_path_);
    }
    // start: closed by the parent to let all takers go at once; told: each
    // taker's outcome; end: closed by the parent to let the holders end.
    int start[2], told[2], end[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(pipe(end), 0);
    pid_t takers[kTakers];
    for (pid_t& taker : takers) {
      taker = fork();
      ASSERT_GE(taker, 0);
      if (taker == 0) {
        close(start[1]);
        close(end[1]);
        char byte;
        while (read(start[0], &byte, 1) < 0) {
        }
        DeviceLockFile lock(folder_);
        const char outcome = lock.Acquire("/dev/pts/42") == DeviceLockFile::Outcome::kLocked ? 'L' : 'h';
        if (write(told[1], &outcome, 1) != 1) _exit(1);
        while (read(end[0], &byte, 1) < 0) {
        }
        _exit(0);  // the lock stays: a holder that ends leaves a stale one
      }
    }
    close(start[0]);
    close(start[1]);
    close(told[1]);
    close(end[0]);
    int locked = 0;
    for (int i = 0; i < kTakers; ++i) {
      char outcome = 0;
      ASSERT_EQ(read(told[0], &outcome, 1), 1) << "round " << round;
      if (outcome == 'L') ++locked;
    }
    const pid_t named = LockHolderFromText(Contents());
    bool named_a_taker = false;
    for (const pid_t taker : takers) named_a_taker = named_a_taker || named == taker;
    if (locked > 1) ++two_or_more;
    if (locked == 0) ++none;
    if (locked == 1 && !named_a_taker) ++misnamed;
    close(end[1]);
    close(told[0]);
    for (const pid_t taker : takers) waitpid(taker, nullptr, 0);
  }
  EXPECT_EQ(two_or_more, 0) << "rounds of " << kRounds << " that ended with two holders or more";
  EXPECT_EQ(none, 0) << "rounds of " << kRounds << " that ended with no holder";
  EXPECT_EQ(misnamed, 0) << "rounds of " << kRounds << " whose lock names no taker";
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

// What is not a lock file at all (a FIFO, a socket) holds the device: it is
// never opened, so that a FIFO there, which anyone may make in the open
// folder, cannot hold the run waiting for a writer; it is named and left.
TEST_F(DeviceLockFileTest, WhatIsNotALockFileHoldsAndIsNeverOpened) {
  static const struct {
    const char* what;
    mode_t mode;
  } kCases[] = {{"a FIFO", S_IFIFO | 0644}, {"a socket", S_IFSOCK | 0644}};
  for (const auto& c : kCases) {
    ASSERT_EQ(mknod(lock_path_.c_str(), c.mode, 0), 0) << c.what;
    Age(lock_path_);
    std::string held_by;
    EXPECT_EQ(AcquireInTime(&held_by), DeviceLockFile::Outcome::kHeld) << c.what;
    EXPECT_EQ(held_by, lock_path_ + ": " + c.what + ", not a lock file");
    struct stat st {};
    ASSERT_EQ(lstat(lock_path_.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & S_IFMT, c.mode & S_IFMT) << c.what;
    EXPECT_EQ(Names(), std::vector<std::string>{"LCK..pts_42"}) << c.what;
    unlink(lock_path_.c_str());
  }
}

// A lock that names no process holds the device for a few seconds after its
// last change (its maker may be about to write its process id) and no
// longer: then it is stale and taken over, and the taker says what it was.
// Its times follow the wall clock, so one far in the future is old as well.
TEST_F(DeviceLockFileTest, ALockNamingNoProcessIsStaleOnceOld) {
  static const struct {
    const char* what;
    const char* text;  // nullptr: not a file
    bool folder;
  } kCases[] = {
      {"empty", "", false},
      {"no process id", "         0\n", false},
      {"no process id", "-5\n", false},
      {"no process id", "garbage\n", false},
      {"a folder", nullptr, true},
      {"a symbolic link", nullptr, false},
  };
  auto plant = [&](const auto& c) {
    if (c.text != nullptr) {
      Plant(c.text);
    } else if (c.folder) {
      ASSERT_EQ(mkdir(lock_path_.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(symlink((folder_ + "/nowhere").c_str(), lock_path_.c_str()), 0);
    }
  };
  for (const auto& c : kCases) {
    const std::string name = std::string(c.what) + " " + (c.text ? c.text : "");
    plant(c);
    {
      DeviceLockFile fresh(folder_);
      EXPECT_EQ(fresh.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kHeld) << name;
      EXPECT_EQ(fresh.holder(), 0) << name;
      EXPECT_NE(fresh.held_by().find("naming no process"), std::string::npos) << fresh.held_by();
    }
    for (const int shift : {-60, 86400}) {
      struct stat st {};
      if (lstat(lock_path_.c_str(), &st) != 0) plant(c);
      timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec += shift;
      times[1] = times[0];
      ASSERT_EQ(utimensat(AT_FDCWD, lock_path_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      DeviceLockFile lock(folder_);
      ASSERT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked) << name << shift;
      EXPECT_EQ(lock.taken_over(), c.what) << name;
      EXPECT_EQ(Contents(), TextOf(getpid())) << name;
      lock.Release();
      EXPECT_TRUE(Names().empty()) << name;
    }
  }
  // A lock of a process that has gone is taken over without a word.
  Plant(TextOf(GoneProcess()));
  DeviceLockFile lock(folder_);
  ASSERT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kLocked);
  EXPECT_EQ(lock.taken_over(), "");
}

// A folder there that holds something cannot be removed: like a stale lock
// that cannot be removed, it holds nobody out, and stays.
TEST_F(DeviceLockFileTest, AStaleFolderThatCannotBeRemovedMeansNoLockFile) {
  ASSERT_EQ(mkdir(lock_path_.c_str(), 0755), 0);
  std::ofstream(lock_path_ + "/inside") << "x";
  Age(lock_path_);
  DeviceLockFile lock(folder_);
  EXPECT_EQ(lock.Acquire("/dev/pts/42"), DeviceLockFile::Outcome::kUnlocked);
  EXPECT_EQ(lock.taken_over(), "");
  struct stat st {};
  EXPECT_EQ(stat((lock_path_ + "/inside").c_str(), &st), 0);
  unlink((lock_path_ + "/inside").c_str());
  rmdir(lock_path_.c_str());
}

// The temporary files of the lock's link step that a killed taker left
// (LTMP.*, naming it) are removed by the next taker once their process has
// gone; those of a live process, and what is not such a file, stay.
TEST_F(DeviceLockFileTest, LeftoverTemporaryFilesOfGoneProcessesAreRemoved) {
  const pid_t live = LiveProcess();
  const std::string gone = TextOf(GoneProcess());
  std::ofstream(folder_ + "/LTMP.gone01") << gone;
  std::ofstream(folder_ + "/LTMP.gone02") << gone;
  std::ofstream(folder_ + "/LTMP.live01") << TextOf(live);
  std::ofstream(folder_ + "/LTMP.empty1") << "";
  std::ofstream(folder_ + "/LCK..other") << gone;  // another device's stale lock: its taker's
  ASSERT_EQ(mkfifo((folder_ + "/LTMP.fifo01").c_str(), 0644), 0);
  ASSERT_EQ(symlink((folder_ + "/LTMP.gone01").c_str(), (folder_ + "/LTMP.link01").c_str()), 0);
  Age(folder_ + "/LTMP.empty1");

  std::string held_by;
  ASSERT_EQ(AcquireInTime(&held_by), DeviceLockFile::Outcome::kLocked) << held_by;
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"LCK..other",  "LCK..pts_42", "LTMP.empty1",
                                             "LTMP.fifo01", "LTMP.link01", "LTMP.live01"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace telclock::platform
