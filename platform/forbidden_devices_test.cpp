/*
 * Checks which terminal devices are refused, first with lists filled in by hand and then with
 * those gathered from the running process. The first test feeds made-up stat results to the
 * decision and compares the wording of each refusal. The second covers the text parsers that turn
 * console names, major:minor pairs and a process's stat line into names and device numbers. The
 * last swaps standard error for a pseudo-terminal and compares the lists taken before and during
 * the swap, so its steps must stay in order.
 */
#include "platform/forbidden_devices.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/pseudo_terminal.h"

namespace telclock::platform {
namespace {

// The struct keyword is required, because the function stat shares the name and would otherwise
// hide the type.
struct stat CharDevice(unsigned major, unsigned minor) {
  struct stat st {};
  st.st_mode = S_IFCHR | 0620;
  st.st_rdev = makedev(major, minor);
  return st;
}

TEST(ForbiddenDevicesTest, RefusesTheConsolesAndTheOwnTerminalByDeviceNumber) {
  ForbiddenDevices forbidden;
  forbidden.consoles = {makedev(5, 1), makedev(4, 64)};        // /dev/console, ttyS0
  forbidden.own_terminals = {makedev(5, 0), makedev(136, 7)};  // /dev/tty, pts/7
  struct stat block = CharDevice(4, 64);
  block.st_mode = S_IFBLK | 0660;  // a block device of the same number is no terminal
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  // The file carries the console's own number, so only a check of the file type can give kNone
  // here.
  file.st_rdev = makedev(4, 64);

  static const struct {
    const char* name;
    struct stat device;
    DeviceRefusal expected;
  } kCases[] = {
      {"/dev/console", CharDevice(5, 1), DeviceRefusal::kConsole},
      {"the active console ttyS0", CharDevice(4, 64), DeviceRefusal::kConsole},
      {"ttyS1, a port like any other", CharDevice(4, 65), DeviceRefusal::kNone},
      {"a USB modem", CharDevice(166, 0), DeviceRefusal::kNone},
      {"/dev/tty", CharDevice(5, 0), DeviceRefusal::kOwnTerminal},
      {"the terminal on standard input", CharDevice(136, 7), DeviceRefusal::kOwnTerminal},
      {"another pseudo-terminal", CharDevice(136, 8), DeviceRefusal::kNone},
      {"a block device", block, DeviceRefusal::kNone},
      {"a plain file", file, DeviceRefusal::kNone},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RefusalFor(c.device, forbidden), c.expected) << c.name;
  }
  // A device that is both is refused as the console.
  forbidden.own_terminals.push_back(makedev(4, 64));
  EXPECT_EQ(RefusalFor(CharDevice(4, 64), forbidden), DeviceRefusal::kConsole);

  EXPECT_EQ(RefusalReason("/dev/ttyS0", DeviceRefusal::kConsole), "/dev/ttyS0: is the system console");
  EXPECT_EQ(RefusalReason("/dev/tty", DeviceRefusal::kOwnTerminal),
            "/dev/tty: is the program's own terminal");
  // With no refusal the reason is empty, without even the device's path.
  EXPECT_EQ(RefusalReason("/dev/ttyS1", DeviceRefusal::kNone), "");
}

TEST(ForbiddenDevicesTest, ReadsTheKernelsTexts) {
  using Names = std::vector<std::string>;
  static const struct {
    const char* text;
    Names names;
  } kNames[] = {
      {"ttyS0\n", {"ttyS0"}},
      {"tty0 ttyS0 hvc0\n", {"tty0", "ttyS0", "hvc0"}},
      {"", {}},
      {"\n", {}},
      {"ttyS0  ../../block ttyUSB0 . ..", {"ttyS0", "ttyUSB0"}},
  };
  // Runs of spaces and a missing newline yield no empty names, while ".", ".." and an entry
  // containing slashes are dropped and the names after them kept.
  for (const auto& c : kNames) EXPECT_EQ(ParseConsoleNames(c.text), c.names) << c.text;

  static const struct {
    const char* text;
    bool ok;
    unsigned major, minor;
  } kNumbers[] = {
      {"4:64\n", true, 4, 64},     {"5:1", true, 5, 1},   {"136:1048575\n", true, 136, 1048575},
      {"", false, 0, 0},           {"4", false, 0, 0},    {":64", false, 0, 0},
      {"4:", false, 0, 0},         {"4:6x", false, 0, 0}, {"-4:64", false, 0, 0},
  };
  for (const auto& c : kNumbers) {
    dev_t number = 0;
    // A trailing newline is accepted but other trailing text is not: "4:64\n" parses and "4:6x"
    // fails. 1048575 is the largest minor that fits in 20 bits.
    EXPECT_EQ(ParseDeviceNumber(c.text, number), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(number, makedev(c.major, c.minor)) << c.text;
    }
  }

  // tty_nr encodes the minor's low byte, the major, then the minor's high bits.
  static const struct {
    const char* text;
    dev_t expected;
  } kStats[] = {
      {"4242 (telclock) S 1 4242 4242 34823 4242 4194560", makedev(136, 7)},
      {"4242 (a (b) c) R 1 2 3 1025 5", makedev(4, 1)},
      {"4242 (daemon) S 1 2 3 0 -1", 0},
      {"4242 (x) S 1 2 3 267388159 5", makedev(4, 0xFFFF)},
      {"garbled", 0},
      {"4242 (short) S 1", 0},
  };
  // 34823 is 0x8807: major 0x88 = 136, minor 7. 267388159 is 0x0FF004FF: major 4, low byte 0xFF
  // and high bits 0xFF00, so minor 0xFFFF. In "(a (b) c)" the fields count from the last
  // parenthesis; from the first, the 3 would be taken for the terminal.
  for (const auto& c : kStats) EXPECT_EQ(ControllingTerminalFromStat(c.text), c.expected) << c.text;
}

// The lists of a real process: /dev/console and /dev/tty always, and a
// terminal on a standard descriptor as soon as it is there.
TEST(ForbiddenDevicesTest, ThisProcessesListsHoldItsStandardTerminals) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  struct stat slave {};
  ASSERT_EQ(stat(pty.slave().c_str(), &slave), 0);
  auto has = [](const std::vector<dev_t>& list, dev_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };

  const ForbiddenDevices before = ForbiddenDevices::OfThisProcess();
  EXPECT_TRUE(has(before.consoles, makedev(5, 1)));
  EXPECT_TRUE(has(before.own_terminals, makedev(5, 0)));
  // The baseline: without it, finding the terminal later would not prove that the descriptor put
  // it there.
  EXPECT_FALSE(has(before.own_terminals, slave.st_rdev));

  // O_NOCTTY keeps the open from making this the controlling terminal, which would be another way
  // into the list.
  const int fd = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int saved_error = dup(STDERR_FILENO);
  ASSERT_GE(saved_error, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  const ForbiddenDevices with = ForbiddenDevices::OfThisProcess();
  // Standard error is put back before the checks, so that later output does not go to the
  // pseudo-terminal.
  dup2(saved_error, STDERR_FILENO);
  close(saved_error);
  close(fd);
  EXPECT_TRUE(has(with.own_terminals, slave.st_rdev));
  EXPECT_FALSE(has(with.consoles, slave.st_rdev));
}

}  // namespace
}  // namespace telclock::platform
