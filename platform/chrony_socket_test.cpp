/*
 * Tests the datagram's fields against worked readings, then connecting, sending and refusing
 * against sockets that the tests bind themselves, and last the whole path into a running chronyd.
 * The fixture gives each of its tests a new folder under /tmp and a reset report. The permission
 * test is skipped unless run as root, and the chronyd test when WhyNoChronyd gives a reason.
 */
#include "platform/chrony_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "app/errors.h"
#include "app/report.h"
#include "testing/chronyd.h"

namespace telclock::platform {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t SystemNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// In the second row the reading ends in 123,999 ns: tv_usec takes 123, and the 999 ns left join
// the offset, so -4,000,000 ns becomes -3,999,001 ns, or -0.003999001 s.
TEST(SockSample, TheDatagramCarriesTheReadingAndTheServicesTimeToTheNanosecond) {
  static const struct {
    const char* name;
    int64_t system_ns;
    int64_t offset_ns;
    int leap;
    time_t tv_sec;
    suseconds_t tv_usec;
  } kCases[] = {
      {"whole microseconds", 1'798'761'600'000'123'000, 12'300'000, 0, 1'798'761'600, 123},
      {"nanoseconds below tv", 1'798'761'600'000'123'999, -4'000'000, 1, 1'798'761'600, 123},
      {"a step of seconds", 1'798'761'600'999'999'999, -3'600 * kNsPerSecond, 2, 1'798'761'600,
       999'999},
      {"before 1970", -1'500, 0, 0, -1, 999'998},
  };
  for (const auto& c : kCases) {
    const SockSample d = SockSampleOf({c.system_ns, c.offset_ns, c.leap, 0});
    EXPECT_EQ(d.tv.tv_sec, c.tv_sec) << c.name;
    EXPECT_EQ(d.tv.tv_usec, c.tv_usec) << c.name;
    const int64_t tv_ns = static_cast<int64_t>(d.tv.tv_sec) * kNsPerSecond + d.tv.tv_usec * 1000;
    // The sum is taken in 64-bit integers and only the small difference becomes a double; near
    // 1.8e18 a double moves in steps of 256 ns, which would hide the nanoseconds tested here.
    EXPECT_NEAR(d.offset, static_cast<double>(c.system_ns + c.offset_ns - tv_ns) / 1e9, 1e-12)
        << c.name;
    EXPECT_EQ(d.leap, c.leap) << c.name;
    EXPECT_EQ(d.pulse, 0) << c.name;
    EXPECT_EQ(d.magic, 0x534f434b) << c.name;
  }
}

// A folder of the test's own for its sockets.
class ChronySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/telclock-sock-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    ResetReport();
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so a test that makes a file under another name must add
    // it to this list. Unlinking a name that the test never made just fails.
    for (const char* name : {"/d.sock", "/s.sock", "/file"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
  // A socket of `type` bound at `name` in the folder; listening when a stream.
  int Bound(const std::string& name, int type) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + name;
    // Copying one byte less than the array into a zeroed address leaves the path terminated,
    // though a longer path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns the descriptor.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
  }
  std::string dir_;
};

TEST_F(ChronySocketTest, NoDaemonAtThePathIsRefusedBeforeTheCall) {
  const int stream = Bound("s.sock", SOCK_STREAM);
  std::ofstream(dir_ + "/file") << "not a socket\n";
  const int gone = Bound("d.sock", SOCK_DGRAM);
  close(gone);  // its name stays, nobody reads it
  static const struct {
    const char* name;
    std::string path;
  } kCases[] = {
      {"nothing there", dir_ + "/none.sock"},
      {"a folder on the way missing", dir_ + "/none/x.sock"},
      {"a regular file", dir_ + "/file"},
      {"a stream socket", dir_ + "/s.sock"},
      {"a socket nobody reads", dir_ + "/d.sock"},
      {"a path too long for a socket", dir_ + "/" + std::string(120, 'x')},
      {"no path", ""},
  };
  // The overlong and empty paths are refused before a socket is made; the other rows fail in
  // connect. The stream socket fails there with EPROTOTYPE, which Check reports as ECONNREFUSED.
  for (const auto& c : kCases) {
    ResetReport();
    ChronySocket socket(c.path);
    EXPECT_EQ(socket.Check(), err::kDeviceUnavailable) << c.name;
    EXPECT_NE(Report().cause.find("chronyd's socket " + c.path + ": "), std::string::npos)
        << c.name << ": " << Report().cause;
    // The failed Check left no descriptor, so Deliver tries to connect again and is refused the
    // same way, without reaching send.
    EXPECT_EQ(socket.Deliver({SystemNs(), 0, 0, 0}), err::kDeviceUnavailable) << c.name;
  }
  close(stream);
}

TEST_F(ChronySocketTest, EachMarkIsOneDatagramAndADaemonGoneSinceTheCheckIsNamed) {
  const int reader = Bound("d.sock", SOCK_DGRAM);
  ChronySocket socket(dir_ + "/d.sock");
  ASSERT_EQ(socket.Check(), 0) << Report().cause;
  const MarkSample sample{1'798'761'600'250'000'500, -2'000'000, 1, 500'000};
  ASSERT_EQ(socket.Deliver(sample), 0);
  ASSERT_EQ(socket.Deliver(sample), 0);
  for (int i = 0; i < 2; ++i) {
    char buffer[64];
    // MSG_DONTWAIT turns a missing datagram into a failure instead of a hang, and the buffer is
    // larger than 40 bytes so that an overlong datagram shows in the length.
    ASSERT_EQ(recv(reader, buffer, sizeof buffer, MSG_DONTWAIT), 40) << "datagram " << i;
    SockSample got{};
    std::memcpy(&got, buffer, sizeof got);
    const SockSample want = SockSampleOf(sample);
    // Comparing bytes works because the fields fill all 40 of them without gaps, and SockSampleOf
    // starts from a zeroed struct, so pad is equal too.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "datagram " << i;
  }
  // chronyd stopped between the marks: the socket's reader has gone.
  close(reader);
  ResetReport();
  // The descriptor is still held, so Check returns 0 and it is the send that finds the reader
  // gone.
  EXPECT_EQ(socket.Deliver(sample), err::kDeviceUnavailable);
  EXPECT_NE(Report().cause.find(dir_ + "/d.sock"), std::string::npos) << Report().cause;
}

TEST_F(ChronySocketTest, ASocketTheUserMayNotWriteIsAPermissionRefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to try the socket as another user";
  // mkdtemp makes the folder 0700, which would stop the other user at the folder; opened up, it
  // lets the refusal come from the socket's own mode, since connecting needs write permission.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const int reader = Bound("d.sock", SOCK_DGRAM);
  ASSERT_EQ(chmod((dir_ + "/d.sock").c_str(), 0755), 0);  // as chronyd's umask leaves it
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user is no longer root, the process may not change
    // its group. The child reports through its exit status, as a failed assertion in it would not
    // reach the parent's results.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    ChronySocket socket(dir_ + "/d.sock");
    const int code = socket.Check();
    _exit(code == err::kPermissionDenied &&
                  Report().cause.find("Permission denied") != std::string::npos
              ? 0
              : 100 + code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the refusal's code plus 100, or 99: no user change";
  close(reader);
}

// A real chronyd takes the datagrams as its reference clock TEL: the samples
// arrive, the source is selected, and the offset it measured is the one sent.
TEST(ChronySocketWithChronyd, ChronydSelectsTheSocketsSamplesWithTheirOffset) {
  if (const std::string why = testing::WhyNoChronyd(); !why.empty()) GTEST_SKIP() << why;
  testing::Chronyd chronyd({"refclock SOCK @DIR@/tel.sock refid TEL poll 0 filter 2"});
  const std::string path = chronyd.File("tel.sock");
  ASSERT_EQ(chronyd.Start(path), "");
  ChronySocket socket(path);
  ASSERT_EQ(socket.Check(), 0) << Report().cause;
  // The system clock 12.345 ms slow of the samples' true time.
  constexpr int64_t kOffsetNs = 12'345'000;
  std::vector<std::string> row;
  // Sends one sample a second, at most 12, and stops early once the row shows the source selected.
  // The test for an empty row comes first, so that row[1] is read only when there is a row.
  for (int i = 0; i < 12 && (row.empty() || row[1] != "*"); ++i) {
    ASSERT_EQ(socket.Deliver({SystemNs(), kOffsetNs, 0, 0}), 0) << Report().cause;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    row = testing::ChronycRow(chronyd.Chronyc("sources"), "TEL", 2);
  }
  // Guards the reads of row[1] and row[8] below; a row that never appeared ends the test here with
  // chronyd's log.
  ASSERT_GE(row.size(), 9u) << chronyd.Chronyc("sources") << chronyd.Log();
  EXPECT_EQ(row[1], "*") << "TEL not selected:\n" << chronyd.Chronyc("sources") << chronyd.Log();
  // chronyc gives the local clock's offset from the source: the other sign.
  EXPECT_NEAR(std::stod(row[8]), -kOffsetNs / 1e9, 1e-6) << chronyd.Chronyc("sources");
  const auto stats = testing::ChronycRow(chronyd.Chronyc("sourcestats"), "TEL", 0);
  ASSERT_GE(stats.size(), 2u) << chronyd.Chronyc("sourcestats");
  EXPECT_GE(std::stoi(stats[1]), 2) << "samples kept";
}

}  // namespace
}  // namespace telclock::platform
