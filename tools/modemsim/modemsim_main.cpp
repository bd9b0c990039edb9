// modemsim: an AT-command modem and the telephone time service on a
// pseudo-terminal. See --help.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/modemsim/event_log.h"
#include "tools/modemsim/options.h"
#include "tools/modemsim/simulator.h"

// Exit statuses: 0 after help or version, 2 for bad arguments, 1 when the log cannot be opened,
// otherwise whatever Simulator::Run returns. Errors found here go to standard error, even with
// --log.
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

  int log_fd = STDERR_FILENO;
  if (!options.log.empty()) {
    // O_TRUNC discards the log of an earlier run under the same name.
    log_fd = open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "modemsim: cannot write the log %s: %s\n", options.log.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  modemsim::InstallStopSignals();
  modemsim::EventLog log(log_fd);
  int status;
  {
    // The inner scope destroys the simulator, which was given the log, before the descriptor is
    // closed below.
    modemsim::Simulator simulator(options, log);
    status = simulator.Run();
  }
  // EventLog does not own its descriptor, so an opened file is closed here, while standard error
  // is left alone.
  if (log_fd != STDERR_FILENO) close(log_fd);
  return status;
}
