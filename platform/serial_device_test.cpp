#include "platform/serial_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/errors.h"
#include "app/report.h"
#include "app/stop.h"
#include "platform/signals.h"
#include "testing/pseudo_terminal.h"

namespace telclock::platform {
namespace {

// Receives from the device until `count` characters are in or a safety limit
// of polls is spent.
std::string ReceiveSome(SerialDevice& device, size_t count, std::string* errors = nullptr) {
  std::string got;
  for (int polls = 0; got.size() < count && polls < 2'000'000; ++polls) {
    device.Receive([&](uint8_t value, bool line_error) {
      got += static_cast<char>(value);
      if (errors != nullptr) *errors += line_error ? 'E' : '.';
    });
  }
  return got;
}

TEST(SerialErrorCodeTest, MapsErrnoToTheProgramsCodes) {
  static const struct {
    int errno_value;
    int16_t code;
  } kCases[] = {
      {ENOENT, err::kDeviceUnavailable},   {ENXIO, err::kDeviceUnavailable},
      {ENODEV, err::kDeviceUnavailable},   {ENOTTY, err::kDeviceUnavailable},
      {EBUSY, err::kDeviceUnavailable},    {EWOULDBLOCK, err::kDeviceUnavailable},
      {EIO, err::kDeviceUnavailable},      {EACCES, err::kPermissionDenied},
      {EPERM, err::kPermissionDenied},     {ENOMEM, err::kOutOfMemory},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SerialErrorCode(c.errno_value), c.code) << "errno " << c.errno_value;
  }
}

// A tty class folder as sysfs has it: ttyUSB0's device (an FTDI port) has a
// latency timer, ttyS1's (a UART) has none, and ttyACM0 has no device folder.
TEST(HasReceiveLatencyTimerTest, OnlyADeviceWithTheAttribute) {
  char folder[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  for (const char* d : {"/ttyUSB0", "/ttyUSB0/device", "/ttyS1", "/ttyS1/device", "/ttyACM0"}) {
    ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
  }
  std::ofstream(root + "/ttyUSB0/device/latency_timer") << "16\n";
  std::ofstream(root + "/ttyS1/device/rx_trig_bytes") << "8\n";
  static const struct {
    const char* device;
    bool has;
  } kCases[] = {
      {"/dev/ttyUSB0", true}, {"ttyUSB0", true},   {"/dev/ttyS1", false},
      {"/dev/ttyACM0", false}, {"/dev/pts/3", false}, {"/dev/", false},
      {"/dev/..", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HasReceiveLatencyTimer(root, c.device), c.has) << c.device;
  }
  EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

TEST(RawTermiosTest, SetsTheLineSettings) {
  static const struct {
    const char* name;
    LineSettings settings;
    speed_t speed;
    tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS
    tcflag_t iflag;  // of IXON | IXOFF
  } kCases[] = {
      {"1200 8N1", {}, B1200, CS8, 0},
      {"38400 5E2", {.speed = 38400, .data_bits = 5, .parity = Parity::kEven, .stop_bits = 2},
       B38400, CS5 | PARENB | CSTOPB, 0},
      {"300 7O1", {.speed = 300, .data_bits = 7, .parity = Parity::kOdd}, B300,
       CS7 | PARENB | PARODD, 0},
      {"9600 6N1 RTS/CTS", {.speed = 9600, .data_bits = 6, .rts_cts = true}, B9600,
       CS6 | CRTSCTS, 0},
      {"2400 8N1 XON/XOFF both ways",
       {.speed = 2400, .xon_xoff_output = true, .xon_xoff_input = true}, B2400, CS8,
       IXON | IXOFF},
  };
  termios base{};
  base.c_iflag = ICRNL | IXON | ISTRIP | BRKINT;
  base.c_oflag = OPOST | ONLCR;
  base.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  base.c_cc[VINTR] = 3;
  for (const auto& c : kCases) {
    const std::optional<termios> t = RawTermios(base, c.settings);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(cfgetospeed(&*t), c.speed) << c.name;
    EXPECT_EQ(cfgetispeed(&*t), c.speed) << c.name;
    EXPECT_EQ(t->c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.cflag) << c.name;
    EXPECT_EQ(t->c_cflag & (CLOCAL | CREAD | HUPCL), CLOCAL | CREAD | HUPCL) << c.name;
    EXPECT_EQ(t->c_iflag, PARMRK | INPCK | c.iflag) << c.name;
    EXPECT_EQ(t->c_oflag, 0u) << c.name;
    EXPECT_EQ(t->c_lflag, 0u) << c.name;
    EXPECT_EQ(t->c_cc[VMIN], 1) << c.name;
    EXPECT_EQ(t->c_cc[VINTR], 3) << c.name;
  }

  static const struct {
    const char* name;
    LineSettings settings;
  } kRefused[] = {
      {"speed 1234", {.speed = 1234}},
      {"speed 0", {.speed = 0}},
      {"9 data bits", {.data_bits = 9}},
      {"4 data bits", {.data_bits = 4}},
      {"3 stop bits", {.stop_bits = 3}},
  };
  for (const auto& c : kRefused) EXPECT_FALSE(RawTermios(base, c.settings)) << c.name;
}

class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }

  // The device's lock file, as the serial programs name it.
  std::string LockPath() const { return std::string(kLockFolder) + "/" + LockFileName(pty_.slave()); }
  bool LockFolderWritable() const { return access(kLockFolder, W_OK) == 0; }
  std::string LockText() const {
    std::ifstream in(LockPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string LockTextOf(pid_t pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
  }
  // Fills the device's output until the kernel takes no more (nobody reads
  // the master side); returns how many bytes it took.
  size_t FillOutput() {
    const std::string block(4096, 'z');
    size_t total = 0;
    for (bool took = true; took;) {
      took = false;
      while (size_t n = device_.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size())) {
        total += n;
        took = true;
      }
      usleep(50'000);  // the kernel may still be moving bytes to the master's side
    }
    return total;
  }

  testing::PseudoTerminal pty_;  // the slave side is the device under test
  SerialDevice device_;
};

TEST_F(SerialDeviceTest, OpensRawAndPutsTheEarlierSettingsBack) {
  termios earlier = pty_.Termios();
  earlier.c_cflag &= ~HUPCL;  // the release must still hang up
  cfsetospeed(&earlier, B9600);
  cfsetispeed(&earlier, B9600);
  earlier.c_lflag |= ICANON | ECHO;
  earlier.c_cc[VMIN] = 0;
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &earlier), 0);
  earlier = pty_.Termios();

  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  const termios raw = pty_.Termios();
  EXPECT_EQ(cfgetospeed(&raw), B1200);
  EXPECT_EQ(raw.c_iflag, PARMRK | INPCK);
  EXPECT_EQ(raw.c_lflag, 0u);
  EXPECT_EQ(raw.c_oflag, 0u);
  EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD | HUPCL | CSIZE), CLOCAL | CREAD | HUPCL | CS8);

  device_.Release();
  EXPECT_FALSE(device_.is_open());
  const termios after = pty_.Termios();
  EXPECT_EQ(after.c_iflag, earlier.c_iflag);
  EXPECT_EQ(after.c_oflag, earlier.c_oflag);
  EXPECT_EQ(after.c_lflag, earlier.c_lflag);
  EXPECT_EQ(after.c_cflag, earlier.c_cflag | HUPCL);
  EXPECT_EQ(cfgetospeed(&after), B9600);
  EXPECT_EQ(after.c_cc[VMIN], 0);
}

TEST_F(SerialDeviceTest, OpenFailuresLeaveNothingOpen) {
  char dir_template[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string plain_file = dir + "/plain";
  close(open(plain_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

  const struct {
    const char* name;
    std::string path;
    LineSettings settings;
    int errno_value;
  } kCases[] = {
      {"no such device", dir + "/ttyS9", {}, ENOENT},
      {"a plain file is not a terminal", plain_file, {}, ENOTTY},
      {"/dev/null is not a terminal", "/dev/null", {}, ENOTTY},
      {"a directory", dir, {}, EISDIR},
      {"a speed no terminal has", pty_.slave(), {.speed = 1234}, EINVAL},
  };
  const termios before = pty_.Termios();
  for (const auto& c : kCases) {
    EXPECT_EQ(device_.Open(c.path, c.settings), err::kDeviceUnavailable) << c.name;
    EXPECT_EQ(device_.last_errno(), c.errno_value) << c.name;
    EXPECT_FALSE(device_.is_open()) << c.name;
  }
  const termios after = pty_.Termios();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The refused open left no lock behind.
  EXPECT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);

  unlink(plain_file.c_str());
  rmdir(dir.c_str());
}

TEST_F(SerialDeviceTest, AForbiddenDeviceIsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open any device";
  ASSERT_EQ(chmod(pty_.slave().c_str(), 0), 0);
  EXPECT_EQ(device_.Open(pty_.slave(), LineSettings{}), err::kPermissionDenied);
  EXPECT_EQ(device_.last_errno(), EACCES);
}

TEST_F(SerialDeviceTest, IsForExclusiveUse) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  SerialDevice second;
  EXPECT_EQ(second.Open(pty_.slave(), LineSettings{}), err::kDeviceUnavailable);
  EXPECT_TRUE(second.last_errno() == EWOULDBLOCK || second.last_errno() == EBUSY)
      << second.last_errno();
  device_.Release();
  EXPECT_EQ(second.Open(pty_.slave(), LineSettings{}), 0);
}

TEST_F(SerialDeviceTest, PassesEveryByteBothWays) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);

  pty_.Write(all);
  std::string errors;
  EXPECT_EQ(ReceiveSome(device_, all.size(), &errors), all);
  EXPECT_EQ(errors, std::string(all.size(), '.'));

  size_t sent = 0;
  for (int tries = 0; sent < all.size() && tries < 1000; ++tries) {
    sent += device_.Write(reinterpret_cast<const uint8_t*>(all.data()) + sent, all.size() - sent);
  }
  EXPECT_EQ(pty_.Read(all.size()), all);
}

TEST_F(SerialDeviceTest, SkipsWhatAPseudoTerminalLacks) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  device_.SetDtrRts(true);
  device_.SetDtr(false);
  device_.SetRts(false);
  device_.SetBreak(true);
  device_.SetBreak(false);
  EXPECT_FALSE(device_.GetModemStatus().has_value());
  EXPECT_FALSE(device_.GetLineCounters().has_value());
  EXPECT_FALSE(device_.TakeOverrun());
  device_.Drain();
  EXPECT_EQ(device_.OutputQueued(), 0);
  EXPECT_FALSE(device_.vanished());

  // Still a working device afterwards.
  pty_.Write("ok");
  EXPECT_EQ(ReceiveSome(device_, 2), "ok");
}

TEST_F(SerialDeviceTest, FlushInputDropsWhatTheKernelHolds) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  pty_.Write("stale\377");
  for (int polls = 0; device_.InputQueued() < 7 && polls < 1'000'000; ++polls) {
  }
  EXPECT_EQ(device_.InputQueued(), 7);  // the FFh arrives doubled
  device_.FlushInput();
  EXPECT_EQ(device_.InputQueued(), 0);
  pty_.Write("new");
  EXPECT_EQ(ReceiveSome(device_, 3), "new");
}

TEST_F(SerialDeviceTest, AVanishedDeviceIsSilence) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  pty_.Write("ab");
  EXPECT_EQ(ReceiveSome(device_, 2), "ab");

  pty_.CloseMaster();  // the modem is unplugged
  EXPECT_EQ(ReceiveSome(device_, 1), "");
  EXPECT_TRUE(device_.vanished());
  const uint8_t byte = 'x';
  EXPECT_EQ(device_.Write(&byte, 1), 0u);
  device_.SetDtrRts(false);
  device_.Drain();
  device_.Release();
  EXPECT_FALSE(device_.is_open());
}

// The console and the program's own terminal are refused by device number
// before anything opens them: the device's settings stay as they were,
// nothing is sent, and no lock is left behind. The pseudo-terminal stands in
// for them through the forbidden lists.
TEST_F(SerialDeviceTest, TheConsoleAndTheOwnTerminalAreRefusedUntouched) {
  struct stat st {};
  ASSERT_EQ(stat(pty_.slave().c_str(), &st), 0);
  char folder[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/modem";
  ASSERT_EQ(symlink(pty_.slave().c_str(), link.c_str()), 0);

  ForbiddenDevices as_console;
  as_console.consoles = {st.st_rdev};
  ForbiddenDevices as_own;
  as_own.own_terminals = {st.st_rdev};
  static const struct {
    const char* name;
    bool through_link;
    bool console;
    const char* reason;
  } kCases[] = {
      {"the console", false, true, ": is the system console"},
      {"the console through a link", true, true, ": is the system console"},
      {"the own terminal", false, false, ": is the program's own terminal"},
      {"the own terminal through a link", true, false, ": is the program's own terminal"},
  };
  const termios before = pty_.Termios();
  for (const auto& c : kCases) {
    const std::string path = c.through_link ? link : pty_.slave();
    ResetReport();
    EXPECT_EQ(device_.Open(path, LineSettings{}, c.console ? as_console : as_own),
              err::kDeviceUnavailable)
        << c.name;
    EXPECT_FALSE(device_.is_open()) << c.name;
    EXPECT_EQ(device_.last_errno(), EBUSY) << c.name;
    EXPECT_EQ(Report().cause, path + c.reason) << c.name;
    EXPECT_EQ(Report().device, path) << c.name;
    EXPECT_NE(access(LockPath().c_str(), F_OK), 0) << c.name;
  }
  const termios after = pty_.Termios();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(pty_.ReadWithin(1, 100), "");

  // Lists that do not name it let it open.
  EXPECT_EQ(device_.Open(link, LineSettings{}, ForbiddenDevices{}), 0);
  device_.Release();
  unlink(link.c_str());
  rmdir(folder);
}

// The lock file is there exactly while the device is open, under the
// device's own name even when a link leads to it.
TEST_F(SerialDeviceTest, HoldsTheLockFileWhileOpen) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  char folder[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/modem";
  ASSERT_EQ(symlink(pty_.slave().c_str(), link.c_str()), 0);

  ASSERT_EQ(device_.Open(link, LineSettings{}), 0);
  EXPECT_EQ(LockText(), LockTextOf(getpid()));
  device_.Release();
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0);
  // A failed open after the lock was taken (a speed no terminal has) drops it.
  EXPECT_EQ(device_.Open(link, LineSettings{.speed = 1234}), err::kDeviceUnavailable);
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0);
  unlink(link.c_str());
  rmdir(folder);
}

// Reached through a link below /dev (/dev/serial/by-id/...), the device is
// locked under the link's name as well, the name a terminal program given
// the same link locks it under: that program's lock refuses the open, and
// ours keeps that program out.
TEST_F(SerialDeviceTest, ALinkBelowDevIsLockedUnderBothNames) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  const std::string link = "/dev/telclock-test-" + std::to_string(getpid());
  if (symlink(pty_.slave().c_str(), link.c_str()) != 0) {
    GTEST_SKIP() << "no link can be made in /dev here: " << std::strerror(errno);
  }
  const std::string link_lock = std::string(kLockFolder) + "/" + LockFileName(link);
  ASSERT_NE(link_lock, LockPath());
  auto text_of = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  ASSERT_EQ(device_.Open(link, LineSettings{}), 0);
  EXPECT_EQ(LockText(), LockTextOf(getpid()));
  EXPECT_EQ(text_of(link_lock), LockTextOf(getpid()));
  device_.Release();
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0);
  EXPECT_NE(access(link_lock.c_str(), F_OK), 0);

  const pid_t holder = fork();
  if (holder == 0) {
    for (;;) pause();
  }
  const std::string text = LockTextOf(holder);
  std::ofstream(link_lock) << text;
  ResetReport();
  EXPECT_EQ(device_.Open(link, LineSettings{}), err::kDeviceUnavailable);
  EXPECT_EQ(Report().cause,
            link + ": held by another program (process " + std::to_string(holder) + ")");
  EXPECT_EQ(text_of(link_lock), text);
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0) << "the device's own lock stayed";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  unlink(link_lock.c_str());
  unlink(link.c_str());
}

TEST_F(SerialDeviceTest, ALiveLockOfAnotherProcessIsInUse) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  const pid_t holder = fork();
  if (holder == 0) {
    for (;;) pause();
  }
  const std::string text = LockTextOf(holder);
  std::ofstream(LockPath()) << text;
  const termios before = pty_.Termios();

  ResetReport();
  EXPECT_EQ(device_.Open(pty_.slave(), LineSettings{}), err::kDeviceUnavailable);
  EXPECT_EQ(Report().cause,
            pty_.slave() + ": held by another program (process " + std::to_string(holder) + ")");
  EXPECT_EQ(LockText(), text);
  EXPECT_EQ(pty_.Termios().c_lflag, before.c_lflag);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Now stale: replaced by ours, and gone at the release.
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  EXPECT_EQ(LockText(), LockTextOf(getpid()));
  device_.Release();
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0);
}

// Output still queued when the device is released is dropped, so that the
// close never waits for it. On a pseudo-terminal what the master side's line
// discipline already holds (at most a page) stays; the rest of it is gone.
TEST_F(SerialDeviceTest, ReleaseDiscardsPendingOutput) {
  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  const size_t written = FillOutput();
  ASSERT_GT(written, 8192u);
  device_.Release();
  const std::string arrived = pty_.ReadWithin(written, 300);
  EXPECT_LE(arrived.size(), 4096u) << "of " << written << " bytes written";
}

// The emergency path of a second signal or a crash: the earlier settings
// (with HUPCL) and no lock file, from plain static storage.
TEST_F(SerialDeviceTest, EmergencyRestorePutsTheEarlierSettingsBack) {
  termios earlier = pty_.Termios();
  earlier.c_lflag |= ICANON | ECHO;
  cfsetospeed(&earlier, B9600);
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &earlier), 0);
  earlier = pty_.Termios();

  ASSERT_EQ(device_.Open(pty_.slave(), LineSettings{}), 0);
  ASSERT_EQ(pty_.Termios().c_lflag, 0u);
  EmergencyRestoreSerialDevices();
  const termios after = pty_.Termios();
  EXPECT_EQ(after.c_lflag, earlier.c_lflag);
  EXPECT_EQ(after.c_cflag, earlier.c_cflag | HUPCL);
  EXPECT_EQ(cfgetospeed(&after), B9600);
  EXPECT_NE(access(LockPath().c_str(), F_OK), 0);
  EXPECT_TRUE(device_.is_open());
  // Once is all: a second call finds nothing left to do, and the normal
  // release still works.
  EmergencyRestoreSerialDevices();
  device_.Release();
  EXPECT_EQ(pty_.Termios().c_cflag, earlier.c_cflag | HUPCL);
}

// Runs a traced child (stopped by its own SIGSTOP after PTRACE_TRACEME) on
// to the `nth` system call after its first getppid(), and sends it SIGTERM
// there, which it receives as that call returns (nth 0: as getppid returns).
// Returns the child's end status.
int SignalAtSystemCall(pid_t child, int nth) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return status;
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool counting = false;
  int calls = 0;
  long deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, child, nullptr, deliver);
    deliver = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal for the child: passed on
      continue;
    }
    __ptrace_syscall_info info{};
    ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    if (!counting) {
      counting = info.entry.nr == SYS_getppid;
      if (!counting) continue;
    } else {
      ++calls;
    }
    if (calls == nth) kill(child, SIGTERM);
  }
}

// A second stop signal at any moment of the opening or the release (after
// each of their system calls in turn) leaves neither the lock file nor the
// device's raw settings behind: the emergency record covers every step that
// the ending process would otherwise leave undone.
TEST_F(SerialDeviceTest, ASecondSignalAtAnyStepLeavesNothingBehind) {
  if (!LockFolderWritable()) GTEST_SKIP() << kLockFolder << " takes no lock files here";
  termios earlier = pty_.Termios();
  earlier.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &earlier), 0);
  earlier = pty_.Termios();
  for (const bool in_the_release : {false, true}) {
    const char* const step = in_the_release ? "release" : "opening";
    int signalled = 0;
    bool finished = false;
    for (int nth = 0; nth < 400 && !finished; ++nth) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(100);
        raise(SIGSTOP);
        InstallStopSignals();
        g_stop_signal = SIGTERM;  // the first signal has come: the next ends the run
        SerialDevice device;
        if (in_the_release && device.Open(pty_.slave(), LineSettings{}) != 0) _exit(101);
        syscall(SYS_getppid);  // the tracer counts the system calls from here
        if (in_the_release) {
          device.Release();
        } else if (device.Open(pty_.slave(), LineSettings{}) != 0) {
          _exit(101);
        } else {
          device.Release();
        }
        _exit(0);
      }
      const int status = SignalAtSystemCall(child, nth);
      ASSERT_TRUE(WIFEXITED(status)) << step << ", system call " << nth << ": status " << status;
      if (WEXITSTATUS(status) == 0) {
        finished = true;  // the step was over before the nth call
      } else {
        ASSERT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << step << ", system call " << nth;
        ++signalled;
      }
      EXPECT_NE(access(LockPath().c_str(), F_OK), 0)
          << "the lock file left by a signal after system call " << nth << " of the " << step;
      const termios after = pty_.Termios();
      EXPECT_EQ(after.c_lflag, earlier.c_lflag)
          << "raw settings left by a signal after system call " << nth << " of the " << step;
      unlink(LockPath().c_str());
      ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &earlier), 0);
    }
    EXPECT_TRUE(finished) << step;
    EXPECT_GT(signalled, 3) << step;
  }
}

}  // namespace
}  // namespace telclock::platform
