// A port brought up through the library on the modem simulator's
// pseudo-terminal: commands out, results and the time service back, release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/console.h"
#include "fossil/fossil.h"
#include "fossildriver/linux_driver.h"

// POSIX leaves this declaration to the program; the spawned simulator gets the test's own
// environment through it.
extern char** environ;

namespace telclock {
namespace {

// Owns one child process and its temporary directory. pid_ is above 0 only while there is a child
// still to be reaped.
class ModemSimulator {
 public:
  ModemSimulator() {
    char pattern[] = "/tmp/fossil_modemsim.XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name. On failure dir_
    // stays empty, which stops both the spawn and the removal.
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    link_ = dir_ + "/modem";
    std::vector<std::string> args = {MODEMSIM_BINARY, "--link", link_, "--log", dir_ + "/log",
                                     "--no-pace", "--dial-delay", "0"};
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (dir_.empty() || posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ModemSimulator() {
    // The test matters: kill with a pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& link() const { return link_; }

  bool WaitForLink() const {
    for (int i = 0; i < 1000; ++i) {
      struct stat st {};
      // lstat looks at the link itself, so it succeeds as soon as the link exists, whatever its
      // target.
      if (lstat(link_.c_str(), &st) == 0) return true;
      usleep(5000);
    }
    return false;
  }
  // The exit status, or -1 while it still runs after five seconds.
  int Wait() {
    for (int i = 0; pid_ > 0 && i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process; -1 keeps the destructor from
        // killing that one.
        pid_ = -1;
        // Death by a signal is told apart as in a shell: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    return -1;
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  std::string link_;
  pid_t pid_ = -1;
};

// Reads from port 0 until `text` has arrived (true) or ten seconds pass.
bool ReceiveUntil(const std::string& text, std::string& received) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The search covers everything received since the caller's string was empty, so text that came
  // earlier counts at once.
  while (received.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (FossilInputWaiting(0) != 0) {
      // One byte at a time, so that whatever follows the text stays in the port for the next call.
      int16_t count = 1;
      received += FossilReadBlock(0, count);
    } else {
      usleep(1000);
    }
  }
  return true;
}

TEST(FossilModemExchange, BringUpTalkToTheModemAndRelease) {
  ModemSimulator modem;
  ASSERT_TRUE(modem.WaitForLink());
  setenv("TELCLKFD_PORT0", modem.link().c_str(), 1);
  Console console;
  LinuxFossilDriver driver(console);
  FossilResetState();
  FossilDriver* previous = FossilInstallDriver(&driver);

  FossilInit(0);
  ASSERT_EQ(FossilErrorCode, 0);
  FossilSetParams(0, 1200, 8, "N", 1);
  ASSERT_EQ(FossilErrorCode, 0);
  FossilFlowControl(0, 1);
  ASSERT_EQ(FossilErrorCode, 0);

  std::string received;
  FossilSendText(0, "ATZ\r");
  EXPECT_TRUE(ReceiveUntil("OK", received)) << received;
  FossilSendText(0, "ATDT5551234\r");
  EXPECT_TRUE(ReceiveUntil("CONNECT", received)) << received;
  EXPECT_TRUE(ReceiveUntil("*", received)) << received;

  FossilSetDTR(0, 0);
  FossilDeinit(0);
  EXPECT_EQ(FossilErrorCode, 0);
  // Waiting for the exit first means the log is complete when it is read below.
  EXPECT_EQ(modem.Wait(), 0) << "the simulator ends when the line is released";
  EXPECT_NE(modem.Log().find("HANGUP"), std::string::npos) << modem.Log();

  FossilInstallDriver(previous);
  FossilResetState();
  unsetenv("TELCLKFD_PORT0");
}

}  // namespace
}  // namespace telclock
