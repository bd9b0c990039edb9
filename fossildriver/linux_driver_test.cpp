// The FOSSIL driver for Linux on real pseudo-terminals, through the library.
// The test holds the master side; the driver opens the slave as its port.
#include "fossildriver/linux_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/console.h"
#include "app/errors.h"
#include "fossil/fossil.h"
#include "platform/serial_device.h"
#include "testing/pseudo_terminal.h"

namespace telclock {
namespace {

constexpr int16_t kPort = 3;

// A pseudo-terminal whose slave path stands in $TELCLKFD_PORTn while it lives.
class PortPty : public testing::PseudoTerminal {
 public:
  explicit PortPty(int port) : PseudoTerminal(Master::kNonBlocking), variable_("TELCLKFD_PORT" + std::to_string(port)) {
    setenv(variable_.c_str(), slave().c_str(), 1);
  }
  ~PortPty() { unsetenv(variable_.c_str()); }
  PortPty(const PortPty&) = delete;
  PortPty& operator=(const PortPty&) = delete;

 private:
  std::string variable_;
};

// Polls `done` (which calls the library) until it holds or two seconds pass.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

class LinuxFossilDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    FossilResetState();
    previous_ = FossilInstallDriver(&driver_);
  }
  void TearDown() override {
    FossilInstallDriver(previous_);
    FossilResetState();
  }
  void BringUp() {
    FossilInit(kPort);
    ASSERT_EQ(FossilErrorCode, 0);
    FossilSetParams(kPort, 1200, 8, "N", 1);
    FossilFlowControl(kPort, 1);
    ASSERT_EQ(FossilErrorCode, 0);
  }

  PortPty pty_{kPort};
  Console console_;
  LinuxFossilDriver driver_{console_};
  FossilDriver* previous_ = nullptr;
};

TEST(LinuxFossilDriverPath, PortDevices) {
  unsetenv("TELCLKFD_PORT7");
  EXPECT_EQ(LinuxFossilDriver::DevicePath(0), TELCLKFD_PORT_PREFIX "0");
  EXPECT_EQ(LinuxFossilDriver::DevicePath(7), TELCLKFD_PORT_PREFIX "7");
  setenv("TELCLKFD_PORT7", "/dev/ttyACM0", 1);
  EXPECT_EQ(LinuxFossilDriver::DevicePath(7), "/dev/ttyACM0");
  setenv("TELCLKFD_PORT7", "", 1);
  EXPECT_EQ(LinuxFossilDriver::DevicePath(7), TELCLKFD_PORT_PREFIX "7");
  unsetenv("TELCLKFD_PORT7");
}

TEST_F(LinuxFossilDriverTest, InitShowsTheLineAndOpensThePort) {
  console_.MoveTo(1, 1);
  FossilInit(kPort);
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_EQ(console_.RowText(1).substr(0, FossilSignOn().size()), FossilSignOn());
  EXPECT_EQ(console_.Row(), 2) << "CR LF is one line end";
  EXPECT_EQ(console_.Column(), 1);
  EXPECT_EQ(g_fossil_regs.bx, 0x051B) << "revision 5, functions up to 1Bh";
  // Raw, with the receiver on and carrier ignored, at 1200 8N1.
  const termios t = pty_.Termios();
  EXPECT_EQ(cfgetospeed(&t), B1200);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(FossilLineSettings(kPort), "012008N1");
  EXPECT_EQ(FossilNoCarrier(kPort), 0) << "a pseudo-terminal is a line that is always up";
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, InitFailsWithoutAUsableDevice) {
  char file_path[] = "/tmp/fossil_not_a_tty_XXXXXX";
  const int file = mkstemp(file_path);
  ASSERT_GE(file, 0);
  close(file);
  // Each refusal's errno is the driver's answer about the port, beside the
  // FOSSIL answer; the next init that succeeds clears it.
  static const struct {
    const char* name;
    std::string path;
    int refusal;
  } cases[] = {
      {"no such device", "/nonexistent/ttyX", ENOENT},
      {"not a terminal", file_path, ENOTTY},
      {"a terminal again", pty_.slave(), 0},
  };
  for (const auto& c : cases) {
    setenv("TELCLKFD_PORT6", c.path.c_str(), 1);
    FossilInit(6);
    EXPECT_EQ(driver_.InitRefusalErrno(6), c.refusal) << c.name;
    EXPECT_EQ(driver_.InitRefusalErrno(kPort), 0) << c.name << ": another port's answer";
    if (c.refusal == 0) {
      EXPECT_EQ(FossilErrorCode, 0) << c.name;
      FossilDeinit(6);
      continue;
    }
    EXPECT_EQ(FossilErrorCode, kFossilFailed) << c.name;
    EXPECT_EQ(FossilErrorPort, 6) << c.name;
    EXPECT_EQ(g_fossil_regs.ax, 0x0400) << c.name;
    EXPECT_EQ(g_fossil_regs.bx, 0x4F50) << c.name;
  }
  unsetenv("TELCLKFD_PORT6");
  unlink(file_path);

  // A port in use by another program (or another copy of ours): the device
  // is unavailable, not forbidden.
  BringUp();
  Console other_console;
  LinuxFossilDriver other(other_console);
  FossilInstallDriver(&other);
  FossilInit(kPort);
  EXPECT_EQ(FossilErrorCode, kFossilFailed);
  EXPECT_EQ(platform::SerialErrorCode(other.InitRefusalErrno(kPort)), err::kDeviceUnavailable);
  FossilInstallDriver(&driver_);
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, LineSettingsReadBack) {
  static const struct {
    int32_t baud;
    int16_t data;
    const char* parity;
    int16_t stop;
    const char* text;
    speed_t speed;
    bool two_stop;
  } cases[] = {
      {2400, 7, "E", 2, "024007E2", B2400, true},
      {300, 5, "o", 1, "003005O1", B300, false},
      {38400, 6, "N", 2, "384006N2", B38400, true},
      {1200, 8, "N", 1, "012008N1", B1200, false},
  };
  // A pseudo-terminal keeps the speed and the stop bits it is given, but the
  // kernel holds it at 8 data bits without parity, so those are not read back
  // from the device.
  BringUp();
  for (const auto& c : cases) {
    FossilSetParams(kPort, c.baud, c.data, c.parity, c.stop);
    EXPECT_EQ(FossilLineSettings(kPort), c.text);
    const termios t = pty_.Termios();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.text;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << c.text;
  }
  static const struct {
    int16_t mode;
    bool rts_cts, xon_xoff;
  } flows[] = {{1, true, false}, {2, false, true}, {0, false, false}};
  for (const auto& f : flows) {
    FossilFlowControl(kPort, f.mode);
    const termios t = pty_.Termios();
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, f.rts_cts) << f.mode;
    EXPECT_EQ((t.c_iflag & IXON) != 0, f.xon_xoff) << f.mode;
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, f.xon_xoff) << f.mode;
    EXPECT_EQ(FossilLineSettings(kPort), "012008N1") << "flow control keeps the line settings";
  }
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, BlockWrittenAndRead) {
  BringUp();
  FossilSendText(kPort, "ATZ\r");
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_EQ(pty_.ReadWithin(4), "ATZ\r");

  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  pty_.Write("OK\r\n" + all_bytes);
  const int32_t expected = 4 + 256;
  ASSERT_TRUE(Eventually([&] { return FossilInputWaiting(kPort) == expected; }));
  EXPECT_EQ(FossilInputFree(kPort), 4096 - expected);
  int16_t count = 4;
  EXPECT_EQ(FossilReadBlock(kPort, count), "OK\r\n");
  EXPECT_EQ(FossilInputWaiting(kPort), 256);
  count = 0;
  EXPECT_EQ(FossilReadBlock(kPort, count), all_bytes) << "every byte value arrives as it was sent";
  EXPECT_EQ(count, 4096);
  EXPECT_EQ(FossilInputWaiting(kPort), 0);
  count = 1;
  EXPECT_EQ(FossilReadBlock(kPort, count), "");
  EXPECT_EQ(FossilErrorCode, 0);

  // More than the receive buffer holds: nothing is lost, it waits its turn.
  std::string flood;
  for (int i = 0; i < 6000; ++i) flood += static_cast<char>('A' + i % 26);
  pty_.Write(flood);
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    count = 0;
    got += FossilReadBlock(kPort, count);
    return got.size() >= flood.size();
  }));
  EXPECT_EQ(got, flood);
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, StatusAndCountsFollowTheQueues) {
  BringUp();
  EXPECT_EQ(FossilOutputWaiting(kPort), 0);
  EXPECT_EQ(FossilOutputFree(kPort), 4096);
  g_fossil_regs.ax = 0x0300;
  g_fossil_regs.dx = kPort;
  FossilCall();
  EXPECT_EQ(FossilHighByte(g_fossil_regs.ax) & 0x61, 0x60) << "no data, output empty";
  EXPECT_EQ(FossilLowByte(g_fossil_regs.ax) & 0x08, 0x08);

  // XOFF from the other side holds our output in the driver's buffer.
  FossilFlowControl(kPort, 2);
  pty_.Write("\x13!");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 1; }));
  FossilSendText(kPort, "hello");
  EXPECT_EQ(FossilOutputWaiting(kPort), 5);
  EXPECT_EQ(FossilOutputFree(kPort), 4091);
  g_fossil_regs.ax = 0x0300;
  g_fossil_regs.dx = kPort;
  FossilCall();
  EXPECT_EQ(FossilHighByte(g_fossil_regs.ax) & 0x61, 0x21) << "data ready, room, not empty";
  EXPECT_EQ(pty_.ReadWithin(1, 100), "");

  pty_.Write("\x11");
  ASSERT_TRUE(Eventually([] { return FossilOutputWaiting(kPort) == 0; }));
  EXPECT_EQ(pty_.ReadWithin(5), "hello");
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, Purges) {
  BringUp();
  pty_.Write("junk");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 4; }));
  FossilPurgeInput(kPort);
  EXPECT_EQ(FossilInputWaiting(kPort), 0);
  int16_t count = 0;
  EXPECT_EQ(FossilReadBlock(kPort, count), "");

  // Output held back by XOFF is discarded and never reaches the line.
  FossilFlowControl(kPort, 2);
  pty_.Write("\x13!");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 1; }));
  FossilSendText(kPort, "discarded");
  EXPECT_EQ(FossilOutputWaiting(kPort), 9);
  FossilPurgeOutput(kPort);
  EXPECT_EQ(FossilOutputWaiting(kPort), 0);
  pty_.Write("\x11");
  FossilSendText(kPort, "kept");
  EXPECT_EQ(pty_.ReadWithin(4), "kept");
  EXPECT_EQ(pty_.ReadWithin(1, 50), "") << "nothing of the discarded text follows";
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, ControlCAndKAreReportedOnce) {
  BringUp();
  EXPECT_EQ(FossilCtrlCKReceived(kPort), 0);
  pty_.Write("a\x03z");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 3; }));
  EXPECT_EQ(FossilCtrlCKReceived(kPort), -1);
  EXPECT_EQ(FossilCtrlCKReceived(kPort), 0);
  pty_.Write("\x0b");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 4; }));
  EXPECT_EQ(FossilCtrlCKReceived(kPort), -1);
  int16_t count = 0;
  EXPECT_EQ(FossilReadBlock(kPort, count), "a\x03z\x0b") << "the characters stay in the input";
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, ScreenFunctionLineEnds) {
  console_.MoveTo(1, 1);
  for (const char c : std::string("ab\r\ncd\ne\rf\r\n\ng")) {
    g_fossil_regs.ax = FossilPackBytes(static_cast<uint8_t>(c), 0x13);
    FossilCall();
  }
  static const char* const rows[] = {"ab", "cd", "e", "f", "", "g"};
  for (int row = 1; row <= 6; ++row) {
    EXPECT_EQ(console_.RowText(row), std::string(rows[row - 1]) + std::string(80 - std::string(rows[row - 1]).size(), ' '))
        << "row " << row;
  }
}

TEST_F(LinuxFossilDriverTest, InformationRecord) {
  BringUp();
  pty_.Write("xyz");
  ASSERT_TRUE(Eventually([] { return FossilInputWaiting(kPort) == 3; }));
  static const struct {
    uint16_t cx;
    uint16_t written;
  } cases[] = {{20, 19}, {19, 19}, {10, 10}, {0, 0}};
  for (const auto& c : cases) {
    uint8_t record[20];
    std::fill(std::begin(record), std::end(record), 0xEE);
    g_fossil_regs.ax = 0x1B00;
    g_fossil_regs.cx = c.cx;
    g_fossil_regs.dx = kPort;
    FossilCall({record, sizeof record});
    EXPECT_EQ(g_fossil_regs.ax, c.written) << c.cx;
    const uint8_t full[19] = {19, 0, 5, 1, 0, 0, 0, 0, 0x00, 0x10, 0xFD, 0x0F, 0x00, 0x10, 0x00, 0x10, 80, 25, 0x83};
    for (size_t i = 0; i < sizeof record; ++i) {
      EXPECT_EQ(record[i], i < c.written ? full[i] : 0xEE) << "cx " << c.cx << " byte " << i;
    }
  }
  FossilDeinit(kPort);
}

TEST_F(LinuxFossilDriverTest, UninitialisedPortIsHarmless) {
  // The error trap may shut a port down that was never brought up.
  PortPty other(5);
  ASSERT_TRUE(other.ok());
  FossilSetDTR(5, 0);
  EXPECT_EQ(FossilErrorCode, 0);
  FossilDeinit(5);
  EXPECT_EQ(FossilErrorCode, 0);
  FossilSendText(5, "AT");
  EXPECT_EQ(FossilErrorCode, kFossilFailed) << "nothing takes the text";
  int16_t count = 1;
  EXPECT_EQ(FossilReadBlock(5, count), "");
  EXPECT_EQ(FossilNoCarrier(5), -1);
  // The slave was never opened: the master reads nothing, no hang-up.
  EXPECT_EQ(other.ReadWithin(1, 50), "");
  EXPECT_FALSE(other.HungUp(50));
}

TEST_F(LinuxFossilDriverTest, ReleaseHangsUpAndPortCanOpenAgain) {
  BringUp();
  FossilSendText(kPort, "AT\r");
  EXPECT_EQ(pty_.ReadWithin(3), "AT\r");
  FossilSetDTR(kPort, 0);
  FossilDeinit(kPort);
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_TRUE(pty_.HungUp());
  // Released: nothing is touched any more.
  EXPECT_EQ(FossilInputWaiting(kPort), 0);
  FossilSendText(kPort, "lost");
  EXPECT_EQ(FossilErrorCode, kFossilFailed);

  BringUp();
  FossilSendText(kPort, "again");
  EXPECT_EQ(pty_.ReadWithin(5), "again");
  FossilDeinit(kPort);
}

// The release (05h) drops at once what could not be sent, the driver's
// buffer and the kernel's alike, so that close() never waits for output that
// a modem holds back. On a pseudo-terminal the master side's line discipline
// keeps what it already took (at most a page); none of the rest arrives.
TEST_F(LinuxFossilDriverTest, ReleaseDiscardsOutputThatCannotLeave) {
  BringUp();
  size_t sent = 0;
  for (int rounds = 0; rounds < 200; ++rounds) {
    const int32_t room = FossilOutputFree(kPort);
    if (room == 0) break;
    FossilSendText(kPort, std::string(static_cast<size_t>(std::min(room, 1024)), 'z'));
    sent += static_cast<size_t>(std::min(room, 1024));
    usleep(5'000);  // the kernel may still be moving bytes to the master's side
  }
  ASSERT_EQ(FossilOutputFree(kPort), 0) << "the line never filled";
  ASSERT_GT(sent, 8192u);
  FossilDeinit(kPort);
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_LE(pty_.ReadWithin(sent, 300).size(), 4096u) << "of " << sent << " bytes sent";
}

TEST_F(LinuxFossilDriverTest, VanishedDeviceIsSilence) {
  BringUp();
  pty_.CloseMaster();
  FossilSendText(kPort, "ATDT5551234\r");
  EXPECT_EQ(FossilErrorCode, 0);
  for (int i = 0; i < 3; ++i) FossilSendText(kPort, std::string(4000, 'x'));
  EXPECT_EQ(FossilOutputWaiting(kPort), 0) << "output for a line that is gone goes nowhere";
  int16_t count = 0;
  EXPECT_EQ(FossilReadBlock(kPort, count), "");
  EXPECT_EQ(FossilNoCarrier(kPort), -1);
  FossilFlushOutput(kPort);

  // Bringing the port up again opens the device afresh (the modem is back).
  PortPty replacement(kPort);
  ASSERT_TRUE(replacement.ok());
  FossilInit(kPort);
  EXPECT_EQ(FossilErrorCode, 0);
  FossilSendText(kPort, "AT\r");
  EXPECT_EQ(replacement.ReadWithin(3), "AT\r");
  FossilDeinit(kPort);
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_TRUE(replacement.HungUp());
}

}  // namespace
}  // namespace telclock
