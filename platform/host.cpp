#include "platform/host.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/help.h"
#include "app/local_clock.h"
#include "app/program.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/stop.h"
#include "platform/bounded_writer.h"
#include "platform/chrony_socket.h"
#include "platform/environment.h"
#include "platform/idle_wait.h"
#include "platform/journal.h"
#include "platform/keyboard.h"
#include "platform/link_trace.h"
#include "platform/ntp_shm.h"
#include "platform/priority.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/time_sources.h"

namespace telclock::platform {

namespace {

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// "SIGTERM", or "signal 40" for a signal without a name.
std::string SignalName(int signal) {
  if (const char* abbreviation = sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal);
}

// "2026-12-26T03:15:42Z " from the system clock, when standard error is a
// log that does not date its lines: neither a terminal nor the journal.
std::string DatePrefix() {
  if (isatty(STDERR_FILENO) || IsJournal(STDERR_FILENO)) return {};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcText(static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec, true) + " ";
}

// The journal's priority for a line on standard error, where it is the
// journal: an error's or information's.
std::string_view ErrorPriority(bool error) {
  if (!IsJournal(STDERR_FILENO)) return "";
  return error ? kJournalError : kJournalInfo;
}

// Under a screen, the line shortened to the width of the terminal that
// standard error is, so that it takes one row and scrolls the screen above it
// no further; "..." ends a line that was cut. Without a screen (--quiet, line
// mode) there is nothing to keep in view, and like a log it takes the line
// whole.
std::string FitTerminal(std::string line, bool under_screen) {
  winsize size{};
  if (!under_screen || !isatty(STDERR_FILENO) || ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 8 ||
      line.size() <= size.ws_col) {
    return line;
  }
  line.resize(size.ws_col - 3);
  line += "...";
  return line;
}

}  // namespace

int RunOnLinux(const Deliverable& deliverable, int argc, char** argv,
               const TransportFactory& make_transport, std::string_view devices_help) {
  const std::string name = LowerCase(deliverable.program);
  // The Linux options answer before anything is set up or opened.
  const CommandLine command_line = ReadCommandLine(argc, argv);
  switch (command_line.request) {
    case CommandLine::Request::kVersion:
      std::printf("%s %.*s\n", name.c_str(), static_cast<int>(Version().size()), Version().data());
      return std::fflush(stdout) == 0 ? exit_status::kTextShown : exit_status::kInternalFailure;
    case CommandLine::Request::kError: {
      const std::string complaint = std::string(ErrorPriority(true)) + name + ": " +
                                    command_line.error + " (see '" + name + " --help')\n";
      WriteAll(STDERR_FILENO, complaint.data(), complaint.size());
      return exit_status::kCommandLine;
    }
    case CommandLine::Request::kHelp: {
      const std::string help = HelpText(deliverable, devices_help);
      std::fputs(help.c_str(), stdout);
      return std::fflush(stdout) == 0 ? exit_status::kTextShown : exit_status::kInternalFailure;
    }
    case CommandLine::Request::kUsage:
    case CommandLine::Request::kRun:
      break;
  }
  const std::string tail =
      command_line.request == CommandLine::Request::kUsage ? "?" : CommandTail(command_line.words);
  RunOptions options = command_line.options;
  // Under privileges the caller lacks, the caller does not choose the device
  // (as with the device variables) nor the service the modem reaches (the
  // number, or modem commands of its own), nor shift the time that is set:
  // otherwise a service of the caller's own could set the clock to any time.
  std::vector<std::string_view> ignored;
  if (RunsPrivileged()) {
    if (!options.device.empty()) ignored.push_back("--device");
    if (options.delay_ns != 0) ignored.push_back("--delay");
    if (!options.init_commands.empty()) ignored.push_back("--init");
    if (!options.trace_path.empty()) ignored.push_back("--trace");
    if (const std::string number = GetSwitch(tail, "/N"); !number.empty() && number != DefaultNumber()) {
      ignored.push_back("/N");
    }
    options.device.clear();
    options.delay_ns = 0;
    options.init_commands.clear();
    // A set-user-id program would write the trace with its owner's rights.
    options.trace_path.clear();
    options.builtin_number = true;
  }
  InstallStopSignals();
  const RunPriority priority;

  // The keyboard and the renderer put the terminal back when they go out of
  // scope, so every way out of the block below restores it, an unexpected
  // exception included; the link is released before them.
  int status = exit_status::kClockSet;
  bool reported = !IsHelpRequest(tail);  // every run past the usage text
  bool under_screen = false;             // the 80 by 25 screen was drawn
  try {
    // --quiet: no screen and no lines, the report line alone.
    std::string line_mode_reason;
    std::unique_ptr<TerminalRenderer> renderer =
        options.quiet ? nullptr : MakeRenderer(STDOUT_FILENO, &line_mode_reason);
    under_screen = dynamic_cast<ScreenRenderer*>(renderer.get()) != nullptr;
    if (!line_mode_reason.empty()) {
      const std::string line = name + ": " + line_mode_reason + "\n";
      WriteAll(STDERR_FILENO, line.data(), line.size());
    }
    Console console(renderer.get());
    TerminalKeyboard keyboard(STDIN_FILENO);
    // The marks handed to an NTP daemon are measured against the clock the
    // daemon keeps, the system clock: a virtual clock file plays no part.
    std::unique_ptr<ChronySocket> chrony;
    std::unique_ptr<NtpShmSegment> shm;
    std::vector<MarkHandoff*> handoffs;
    if (!options.chrony_socket.empty()) {
      chrony = std::make_unique<ChronySocket>(options.chrony_socket);
      handoffs.push_back(chrony.get());
    }
    if (options.shm_unit >= 0) {
      shm = std::make_unique<NtpShmSegment>(options.shm_unit);
      handoffs.push_back(shm.get());
    }
    std::unique_ptr<TimeSource> time_source = handoffs.empty()
                                                  ? TimeSourceFromEnvironment()
                                                  : std::make_unique<SystemTimeSource>();
    LocalClock clock(*time_source);
    std::unique_ptr<Transport> transport = make_transport(console, options);
    // The trace stands between the run and the link only when it is asked for.
    std::unique_ptr<TracingTransport> traced;
    if (!options.trace_path.empty()) {
      traced = std::make_unique<TracingTransport>(*transport, options.trace_path, name, Version());
    }
    Transport& link = traced ? static_cast<Transport&>(*traced) : *transport;
    KernelIdleWait wait(link, keyboard);
    status = RunProgram(deliverable, tail, console, link, clock, keyboard, wait, options,
                        handoffs);
    traced.reset();
    transport.reset();
    keyboard.Restore();
    if (renderer) renderer->Restore();
  } catch (const RunEnded& end) {
    status = end.status;  // an end raised outside the run's own handling
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s%s: unexpected failure: %s\n", ErrorPriority(true).data(), name.c_str(),
                 e.what());
    status = exit_status::kInternalFailure;
    reported = false;  // that line was the report
  } catch (...) {
    std::fprintf(stderr, "%s%s: unexpected failure\n", ErrorPriority(true).data(), name.c_str());
    status = exit_status::kInternalFailure;
    reported = false;
  }
  // Noted once the run is over, as the run starts its report afresh.
  if (!ignored.empty()) {
    std::string words;
    for (size_t i = 0; i < ignored.size(); ++i) {
      if (i > 0) words += i + 1 == ignored.size() ? " and " : ", ";
      words += ignored[i];
    }
    ReportNote(words + " ignored: the program runs with privileges its caller lacks");
  }
  // The priority matters to a clock that was set at the mark; a failure's
  // line would only carry it as noise (a service without CAP_SYS_NICE).
  if (const std::string shortfall = priority.Shortfall(); !shortfall.empty() && Report().clock_set) {
    ReportNote(shortfall);
  }
  // A stop request ends the run with 128 plus the signal's number, even when
  // the run reached one of its own ends before it noticed.
  if (g_stop_signal != 0 && status != exit_status::kInternalFailure) {
    status = exit_status::ForSignal(g_stop_signal);
    ReportOutcome("stopped by " + SignalName(g_stop_signal));
    ReportCause("");
    Report().device_vanished = false;
    Report().midnight_wrap_seconds = 0.0f;
  }
  std::fflush(stdout);
  // The terminal is restored by now, so the line stands under the screen (or
  // is the last line of the output) and carries no colour.
  if (reported) {
    // Bounded after a stop, so that a full pipe or a stopped terminal on
    // standard error cannot hold the end up.
    // In the journal with its priority, in a log dated, on a terminal one row.
    const std::string line = std::string(ErrorPriority(status != exit_status::kClockSet)) +
                             DatePrefix() + FitTerminal(ReportLine(name, Report(), status), under_screen) + "\n";
    std::fflush(stderr);
    WriteAll(STDERR_FILENO, line.data(), line.size());
  }
  RestoreDefaultSignals();
  return status;
}

}  // namespace telclock::platform
