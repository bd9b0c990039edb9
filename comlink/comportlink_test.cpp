#include "comlink/comportlink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"
#include "testing/pseudo_terminal.h"
#include "testing/recording_error_trap.h"

namespace telclock {
namespace {

using namespace std::string_view_literals;

std::string AllByteValues() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

class ComPortLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    setenv("TELCLOCK_COM1", pty_.slave().c_str(), 1);
  }
  void TearDown() override {
    link_.Close();
    unsetenv("TELCLOCK_COM1");
  }

  // Polls the link until `count` characters are queued (or a safety limit).
  int32_t AwaitChars(int32_t count) {
    int32_t waiting = 0;
    for (int polls = 0; polls < 2'000'000 && (waiting = link_.CharsWaiting()) < count; ++polls) {
    }
    return waiting;
  }
  std::string ReadChars(int n) {
    std::string got;
    for (int i = 0; i < n; ++i) got += link_.ReadChar();
    return got;
  }

  testing::PseudoTerminal pty_;  // the master side plays the modem
  ComPortLink link_;
  testing::RecordingErrorTrap trap_;  // records the codes and lets the run go on
};

TEST(PortSpecificationTest, BuildsAndReadsTheText) {
  EXPECT_EQ(PortSpecificationText("1"), "COM1:1200,n,8,1,ds0,cs0,cd0");
  EXPECT_EQ(PortSpecificationText("2"), "COM2:1200,n,8,1,ds0,cs0,cd0");

  const std::optional<PortSpecification> fields =
      ParsePortSpecification(PortSpecificationText("2"));
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->device, "COM2");
  EXPECT_EQ(fields->line.speed, 1200);
  EXPECT_EQ(fields->line.parity, platform::Parity::kNone);
  EXPECT_EQ(fields->line.data_bits, 8);
  EXPECT_EQ(fields->line.stop_bits, 1);
  EXPECT_FALSE(fields->line.rts_cts);
  EXPECT_FALSE(fields->line.xon_xoff_output);
  EXPECT_FALSE(fields->line.xon_xoff_input);

  static const struct {
    std::string_view text;
    bool accepted;
  } kCases[] = {
      {"COM1:2400,e,7,2", true},
      {"COM1:1200,n,8,1,cd0,ds0", true},
      {"COM1:1200,n,8", false},             // stop bits missing
      {"COM1", false},                      // no settings at all
      {":1200,n,8,1", false},               // no device
      {"COM1:12x0,n,8,1", false},           // speed not a number
      {"COM1:1200,x,8,1", false},           // no such parity
      {"COM1:1200,n,8,1,ds0,cs1000", false},  // a CTS watch the link does not offer
      {"COM1:1200,n,8,1,rs", false},        // unknown option
      {"COM1:9600:1200,n,8,1", false},      // a port text with a colon in it
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParsePortSpecification(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(PortSpecificationTest, MapsPortsToDevices) {
  static const struct {
    std::string_view device;
    const char* com1;  // nullptr: unset
    const char* com2;
    std::string_view path;
  } kCases[] = {
      {"COM1", nullptr, nullptr, TELCLOCK_COM1_DEVICE},
      {"COM2", nullptr, nullptr, TELCLOCK_COM2_DEVICE},
      {"COM1", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyUSB0"},
      {"COM2", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyACM0"},
      {"COM2", "/dev/ttyUSB0", "", TELCLOCK_COM2_DEVICE},
      {"COM3", "/dev/ttyUSB0", "/dev/ttyACM0", ""},
      {"COM0", nullptr, nullptr, ""},
  };
  for (const auto& c : kCases) {
    c.com1 ? setenv("TELCLOCK_COM1", c.com1, 1) : unsetenv("TELCLOCK_COM1");
    c.com2 ? setenv("TELCLOCK_COM2", c.com2, 1) : unsetenv("TELCLOCK_COM2");
    EXPECT_EQ(ComDevicePath(c.device), c.path) << c.device << " " << (c.com1 ? c.com1 : "-")
                                               << " " << (c.com2 ? c.com2 : "-");
  }
  unsetenv("TELCLOCK_COM1");
  unsetenv("TELCLOCK_COM2");
}

TEST_F(ComPortLinkTest, OpensWithTheLinesSettingsAndPutsTheEarlierOnesBack) {
  termios earlier = pty_.Termios();
  earlier.c_cflag &= ~HUPCL;
  cfsetospeed(&earlier, B9600);
  cfsetispeed(&earlier, B9600);
  earlier.c_lflag |= ICANON | ECHO;
  earlier.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &earlier), 0);
  earlier = pty_.Termios();

  link_.Open("1");
  ASSERT_TRUE(link_.is_open());
  EXPECT_EQ(link_.specification(), "COM1:1200,n,8,1,ds0,cs0,cd0");
  const termios open = pty_.Termios();
  EXPECT_EQ(cfgetospeed(&open), B1200);
  EXPECT_EQ(open.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD | HUPCL),
            CS8 | CLOCAL | CREAD | HUPCL);
  EXPECT_EQ(open.c_iflag & (IXON | IXOFF | ISTRIP | ICRNL | INLCR | IGNCR), 0u);
  EXPECT_EQ(open.c_oflag & OPOST, 0u);
  EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG), 0u);

  link_.Close();
  EXPECT_FALSE(link_.is_open());
  const termios after = pty_.Termios();
  EXPECT_EQ(after.c_iflag, earlier.c_iflag);
  EXPECT_EQ(after.c_oflag, earlier.c_oflag);
  EXPECT_EQ(after.c_lflag, earlier.c_lflag);
  EXPECT_EQ(after.c_cflag, earlier.c_cflag | HUPCL);  // the release still hangs up
  EXPECT_EQ(cfgetospeed(&after), B9600);
  // A pseudo-terminal lacks DTR and RTS: skipped without a word.
  EXPECT_TRUE(trap_.codes().empty());
}

TEST_F(ComPortLinkTest, EveryBytePassesUnchangedBothWays) {
  const std::string all = AllByteValues();
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());

  pty_.Write(all);  // FFh reaches the link doubled by the kernel's marking
  EXPECT_EQ(AwaitChars(256), 256);
  EXPECT_EQ(ReadChars(256), all);
  EXPECT_EQ(link_.CharsWaiting(), 0);

  for (char c : all) link_.SendChar(c);
  EXPECT_EQ(pty_.Read(all.size()), all);
  EXPECT_TRUE(trap_.codes().empty());
}

TEST_F(ComPortLinkTest, CloseLetsTheLastCharacterOutBeforeTheHangUp) {
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());
  link_.SendChar('\r');
  link_.Close();
  EXPECT_FALSE(link_.is_open());

  bool hung_up = false;
  EXPECT_EQ(pty_.Read(100, &hung_up), "\r");  // one byte: no LF, nothing of Close's own
  EXPECT_TRUE(hung_up);

  link_.Close();  // a second Close finds nothing open
  EXPECT_EQ(link_.CharsWaiting(), 0);
  EXPECT_EQ(link_.ReadChar(), "");
  link_.SendChar('x');
  EXPECT_TRUE(trap_.codes().empty());
}

// Output that never leaves (here a pseudo-terminal that nobody reads, filled
// through a second descriptor) holds Close up only for as long as the queued
// characters would take on the line, plus a margin.
TEST_F(ComPortLinkTest, CloseGivesUpOnOutputThatNeverLeaves) {
  const int filler = open(pty_.slave().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());
  const std::string block(4096, 'z');
  for (bool took = true; took;) {
    took = false;
    while (write(filler, block.data(), block.size()) > 0) took = true;
    usleep(50'000);  // the kernel may still be moving bytes to the master's side
  }
  link_.SendChar('\r');

  const auto start = std::chrono::steady_clock::now();
  link_.Close();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(link_.is_open());
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(trap_.codes().empty());
  close(filler);
}

TEST_F(ComPortLinkTest, ACloseWithoutOpenDoesNothing) {
  ComPortLink never_opened;
  never_opened.Close();
  never_opened.DiscardInput();
  EXPECT_EQ(never_opened.ReadChar(), "");
  EXPECT_TRUE(trap_.codes().empty());
}

TEST_F(ComPortLinkTest, DiscardInputDropsWhatWasThereAndKeepsWhatCameLater) {
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());
  link_.DiscardInput();  // nothing there: nothing read, no error

  pty_.Write("OK\r\n\x1A");
  EXPECT_EQ(AwaitChars(5), 5);
  link_.DiscardInput();
  EXPECT_EQ(link_.CharsWaiting(), 0);

  pty_.Write("CONNECT");
  EXPECT_EQ(AwaitChars(7), 7);
  EXPECT_EQ(ReadChars(7), "CONNECT");
  EXPECT_TRUE(trap_.codes().empty());
}

// More than 512 characters unread: the surplus is dropped, the next read fails
// with 69 and takes nothing, and the queued characters are still all there in
// order. A DiscardInput meeting the overflow stops at its first read.
TEST_F(ComPortLinkTest, AFullReceiveQueueDropsTheSurplusAndReports69) {
  // A second descriptor of the device, opened before the link takes it for
  // exclusive use, shows when the kernel holds the surplus.
  const int watch = open(pty_.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());

  std::string first;
  for (int i = 0; i < 512; ++i) first += static_cast<char>('A' + i % 26);
  pty_.Write(first);
  EXPECT_EQ(AwaitChars(512), 512);
  pty_.Write(std::string(88, '#'));
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);

  link_.DiscardInput();
  EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kCommBufferOverflow});
  EXPECT_EQ(link_.CharsWaiting(), 512);

  pty_.Write(std::string(5, '#'));
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(link_.ReadChar(), "");
  EXPECT_EQ(trap_.codes(),
            (std::vector<int16_t>{err::kCommBufferOverflow, err::kCommBufferOverflow}));

  EXPECT_EQ(ReadChars(512), first);
  EXPECT_EQ(link_.CharsWaiting(), 0);
  EXPECT_EQ(trap_.codes().size(), 2u);
  close(watch);
}

TEST_F(ComPortLinkTest, AMissingPortIs68) {
  static const struct {
    const char* name;
    std::string_view port;
    const char* device;
  } kCases[] = {
      {"no such device", "1", "/nonexistent/ttyS0"},
      {"not a terminal", "1", "/dev/null"},
      {"a port with no device", "3", "/dev/null"},
  };
  for (const auto& c : kCases) {
    trap_.Clear();
    setenv("TELCLOCK_COM1", c.device, 1);
    link_.Open(c.port);
    EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kDeviceUnavailable}) << c.name;
    EXPECT_FALSE(link_.is_open()) << c.name;
    link_.Close();
    EXPECT_EQ(link_.CharsWaiting(), 0) << c.name;
  }
}

TEST_F(ComPortLinkTest, APortHeldByAnotherProgramIs68) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another program holding the device the way serial terminal programs do.
    close(release[1]);
    const int fd = open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char done;
    (void)!read(release[0], &done, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  link_.Open("1");
  EXPECT_EQ(trap_.codes(), std::vector<int16_t>{err::kDeviceUnavailable});
  EXPECT_FALSE(link_.is_open());

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  trap_.Clear();
  link_.Open("1");  // free again once the other program has let go
  EXPECT_TRUE(link_.is_open());
  EXPECT_TRUE(trap_.codes().empty());
}

TEST_F(ComPortLinkTest, AnUnpluggedModemIsSilence) {
  link_.Open("1");
  ASSERT_TRUE(link_.is_open());
  pty_.Write("ab");
  EXPECT_EQ(AwaitChars(2), 2);

  pty_.CloseMaster();
  EXPECT_EQ(link_.CharsWaiting(), 2);  // what had arrived is kept
  EXPECT_EQ(ReadChars(2), "ab");
  EXPECT_EQ(link_.ReadChar(), "");  // an empty queue on a vanished device: no wait
  for (int i = 0; i < 2000; ++i) link_.SendChar('x');  // more than the queue holds
  link_.DiscardInput();
  EXPECT_EQ(link_.CharsWaiting(), 0);
  link_.Close();
  EXPECT_FALSE(link_.is_open());
  EXPECT_TRUE(trap_.codes().empty());
}

}  // namespace
}  // namespace telclock
