// modemsim: an AT-command modem and the telephone time service on a
// pseudo-terminal. See --help.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/modemsim/event_log.h"
#include "tools/modemsim/options.h"
#include "tools/modemsim/simulator.h"

namespace {

// --background: forks. The caller's process waits until the simulator has
// made its link, prints the simulator's process id and ends with status 0
// (with the simulator's status when it ended before that, having said why on
// standard error); it never returns. The simulator returns the descriptor on
// which it says that the link is there, -1 when the fork failed. It runs in
// a session of its own, its standard input and output on /dev/null.
int Detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "modemsim: cannot start in the background: %s\n", std::strerror(errno));
    return -1;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "modemsim: cannot start in the background: %s\n", std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    close(ready[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    return ready[1];
  }
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  do {
    n = read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    std::printf("%d\n", static_cast<int>(child));
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  modemsim::Options options;
  std::string error;
  switch (modemsim::ParseOptions(args, &options, &error)) {
    case modemsim::ParseResult::kHelp:
      std::fputs(modemsim::HelpText().c_str(), stdout);
      return 0;
    case modemsim::ParseResult::kVersion:
      std::fputs(modemsim::VersionText().c_str(), stdout);
      return 0;
    case modemsim::ParseResult::kError:
      std::fprintf(stderr, "modemsim: %s\nTry 'modemsim --help' for more information.\n",
                   error.c_str());
      return 2;
    case modemsim::ParseResult::kRun:
      break;
  }

  // In the background the log goes to --log or nowhere: never onto the
  // terminal that the program draws its screen on.
  int log_fd = STDERR_FILENO;
  if (options.background && options.log.empty()) {
    log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (!options.log.empty()) {
    log_fd = open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "modemsim: cannot write the log %s: %s\n", options.log.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  int ready_fd = -1;
  if (options.background) {
    ready_fd = Detach();
    if (ready_fd < 0) return 1;
  }
  modemsim::InstallStopSignals();
  modemsim::EventLog log(log_fd);
  int status;
  {
    modemsim::Simulator simulator(options, log);
    if (ready_fd >= 0) {
      simulator.OnReady([&ready_fd] {
        // Nothing of the simulator's own holds the caller's output open from
        // now on, so that `pid=$(modemsim ... --background)` returns.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
          dup2(null, STDERR_FILENO);
          close(null);
        }
        const char ready = 'r';
        while (write(ready_fd, &ready, 1) < 0 && errno == EINTR) {
        }
        close(ready_fd);
        ready_fd = -1;
      });
    }
    status = simulator.Run();
  }
  if (log_fd != STDERR_FILENO) close(log_fd);
  return status;
}
