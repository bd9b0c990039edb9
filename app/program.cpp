#include "app/program.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/console.h"
#include "app/deliverable.h"
#include "app/dialogue.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/keyboard.h"
#include "app/mark.h"
#include "app/mark_choice.h"
#include "app/mark_handoff.h"
#include "app/report.h"
#include "app/service_line.h"
#include "app/settings.h"
#include "app/stop.h"
#include "app/timecode.h"
#include "app/transport.h"

namespace telclock {

namespace {

constexpr int kColorInformation = color::kLightGreen;
constexpr int kColorTitle = color::kLightCyan;
constexpr int kColorFailure = color::kLightRed;
constexpr int kColorSeparator = color::kYellow;
constexpr int kColorValue = color::kWhite;
constexpr int kColorErrorTrap = color::kLightRedBlinking;

// The right end of the title line: what the program does.
constexpr std::string_view kTitleNotice = "Sets the clock from a telephone time service";

std::string TitleLine(const Deliverable& deliverable) {
  std::string line(deliverable.title_left);
  const std::size_t used = line.size() + kTitleNotice.size();
  line.append(used < kScreenColumns ? kScreenColumns - used : 1, ' ');
  line += kTitleNotice;
  line.resize(kScreenColumns, ' ');
  return line;
}

// 80 single horizontal lines (code page 437, 196).
std::string Separator() { return std::string(kScreenColumns, '\xC4'); }


// The words of an error code for the report line, when the layer that
// raised it has noted no cause of its own.
std::string TrapCause(int16_t code) {
  switch (code) {
    case err::kIllegalFunctionCall:
      return "the clock refused the time or the date of the time line";
    case err::kOverflow:
      return "a number in the time line is too large";
    case err::kOutOfMemory:
      return "the serial link's queues could not be allocated";
    case err::kDeviceIoError:
      return "a line error on the serial port";
    case err::kDeviceUnavailable:
      return "the serial device is absent or in use";
    case err::kCommBufferOverflow:
      return "more than 512 characters arrived unread";
    case err::kPermissionDenied:
      return "permission denied";
    case err::kPathFileAccess:
      return "the clock file cannot be used";
    default:
      return {};
  }
}

// The form that --service names, or nothing where each line's shape tells.
std::optional<LineForm> NamedForm(ServiceForm service) {
  switch (service) {
    case ServiceForm::kDesign: return LineForm::kDesign;
    case ServiceForm::kActs: return LineForm::kActs;
    case ServiceForm::kEuropean: return LineForm::kEuropean;
    case ServiceForm::kAuto: break;
  }
  return std::nullopt;
}

// Installs an error trap for one run and puts the previous one back after it,
// so that no trap outlives the run it refers to.
class TrapInstallation {
 public:
  explicit TrapInstallation(ErrorHandler handler) : previous_(InstallErrorTrap(std::move(handler))) {}
  ~TrapInstallation() { InstallErrorTrap(std::move(previous_)); }
  TrapInstallation(const TrapInstallation&) = delete;
  TrapInstallation& operator=(const TrapInstallation&) = delete;

 private:
  ErrorHandler previous_;
};

// One run of the program: its steps, its ends and its error trap.
class Run {
 public:
  Run(const Deliverable& deliverable, Console& console, Transport& transport, Clock& clock,
      Keyboard& keyboard, IdleWait& wait, const RunOptions& options,
      const std::vector<MarkHandoff*>& handoffs)
      : deliverable_(deliverable),
        console_(console),
        transport_(transport),
        clock_(clock),
        keyboard_(keyboard),
        wait_(wait),
        options_(options),
        handoffs_(handoffs) {}

  int Execute(std::string_view command_tail);

 private:
  // Where the link stands. The run releases it once, and only from the moment
  // it asked for it to be opened (the error trap excepted).
  enum class Link { kNotOpened, kOpening, kOpen, kClosed };

  // Hands the link's Close to the run, so that a Close made by a called step
  // counts as the run's one release. Everything else goes straight through.
  class ReleasingLink final : public Transport {
   public:
    explicit ReleasingLink(Run& run) : run_(run) {}
    void Open(std::string_view port) override { run_.transport_.Open(port); }
    void DiscardInput() override { run_.transport_.DiscardInput(); }
    void SendChar(char c) override { run_.transport_.SendChar(c); }
    int32_t CharsWaiting() override { return run_.transport_.CharsWaiting(); }
    std::string ReadChar() override { return run_.transport_.ReadChar(); }
    int InputDescriptor() override { return run_.transport_.InputDescriptor(); }
    void Close() override { run_.CloseLink(); }

   private:
    Run& run_;
  };

  // The steps of the run; returns the status of the ends that return.
  int Steps(std::string_view command_tail);
  // Hands the mark of a time line that counts to every daemon of the run, as
  // it comes; false (the line dropped) for a line whose time cannot be read
  // or would be refused. A daemon that no longer takes samples ends the run.
  bool HandOff(TimeLine& line, const Settings& settings);
  // The end of a call of several marks, a query or a hand-off: the marks'
  // offsets, the one chosen, and the clock stepped to it, measured by it, or
  // left to the daemons.
  int FinishFromMarks(const DialogueResult& result, const Settings& settings, Transport& link);
  void WriteHeader();
  void WriteSummary(const Settings& settings);
  [[noreturn]] void EndWithFailure(std::string_view message, int status);
  void ErrorTrap(int16_t code);
  // Releases the link and ends the run with `status`, whatever the link's
  // own release would end it with (FossilLink's Close ends the run).
  [[noreturn]] void EndAfterRelease(int status);
  // Transport::Close, unless the run has released the link already. May end
  // the run (FossilLink's Close does).
  void CloseLink();
  // Releases a link that is still held when the run has ended some other way.
  void ReleaseLeftoverLink();

  const Deliverable& deliverable_;
  Console& console_;
  Transport& transport_;
  Clock& clock_;
  Keyboard& keyboard_;
  IdleWait& wait_;
  const RunOptions& options_;  // --exact and --delay for the setting of the clock; the number
  const std::vector<MarkHandoff*>& handoffs_;  // --chrony, --shm: where the marks go instead
  Link link_ = Link::kNotOpened;
};

int Run::Execute(std::string_view command_tail) {
  TrapInstallation trap([this](int16_t code) { ErrorTrap(code); });
  int status = exit_status::kInternalFailure;
  try {
    status = Steps(command_tail);
  } catch (const RunEnded& end) {
    status = end.status;
  } catch (...) {
    ReleaseLeftoverLink();
    throw;
  }
  ReleaseLeftoverLink();
  // A stop request decides the status, however the run came to its end.
  if (StopRequested()) status = exit_status::ForSignal(g_stop_signal);
  return status;
}

int Run::Steps(std::string_view command_tail) {
  WriteHeader();

  if (IsHelpRequest(command_tail)) {
    ShowHelp(deliverable_, console_);
    return exit_status::kTextShown;
  }
  Settings settings = ReadSettings(command_tail, deliverable_, console_);
  if (options_.builtin_number) settings.number = DefaultNumber();
  // The clock shows and sets local time at the run's difference from UTC.
  clock_.UseDifference(ClockDifferenceHours(settings.diff));
  WriteSummary(settings);

  console_.MoveTo(10, 1);
  console_.SetColor(kColorSeparator);
  console_.WriteLine(Separator());

  // A run that could not end as asked places no call: the setting's
  // refusal, or a daemon that takes no marks, comes now, before the port is
  // opened. A query sets nothing and needs no right.
  if (!handoffs_.empty()) {
    for (MarkHandoff* handoff : handoffs_) {
      if (const int refused = handoff->Check(); refused != 0) {
        RaiseError(static_cast<int16_t>(refused));
      }
    }
  } else if (!options_.query) {
    clock_.CheckSettable();
  }

  // Nothing has touched the modem yet: a stop asked for by now ends the run
  // before the link is opened.
  HonourStopRequest();
  link_ = Link::kOpening;
  transport_.Open(settings.port);
  link_ = Link::kOpen;

  Pause(clock_, wait_, 2.0f);
  transport_.DiscardInput();

  DialogueContext context{transport_, console_, clock_, keyboard_, wait_, deliverable_,
                          options_.exact};
  context.form = NamedForm(options_.service);
  context.samples = options_.samples;
  context.init_commands = options_.init_commands;
  if (!handoffs_.empty()) {
    context.take = [this, &settings](TimeLine& line) { return HandOff(line, settings); };
  }
  DialogueResult result = RunDialogue(context, settings);
  switch (result.outcome) {
    case DialogueOutcome::kNoModemResponse:
      ReportOutcome("no response from modem");
      EndWithFailure("No response from modem", exit_status::kNoModemResponse);
    case DialogueOutcome::kNoConnection:
      ReportOutcome("no connection");
      EndWithFailure("No connection", exit_status::kNoConnection);
    case DialogueOutcome::kNoTimeData:
      ReportOutcome("no time data");
      EndWithFailure("Connection error - no time data received", exit_status::kNoTimeData);
    case DialogueOutcome::kTimeLineReceived:
      break;
  }
  Report().time_line = result.time_line;
  Report().service = ServiceLineWords(result.service);
  if (!result.calibration.empty()) Report().service += ", " + result.calibration;

  // A deliverable that closes the link before it sets the clock does so
  // inside; the other keeps the line up until the new values are shown.
  ReleasingLink link(*this);
  if (!handoffs_.empty() || options_.query || options_.samples > 1) {
    return FinishFromMarks(result, settings, link);
  }
  // A line of ACTS's or the European code's shape that is not a good one
  // is refused as the clock refuses a bad time, before it is touched.
  if (result.service.refusal) {
    ReportCause(*result.service.refusal);
    RaiseError(err::kIllegalFunctionCall);
  }
  const ExactSetting exact{result.mark, options_.delay_ns};
  if (!SetClockFromTimeLine(result.service.time_code, settings, deliverable_, clock_, console_,
                            link, options_.exact ? &exact : nullptr, &result.mark)) {
    ReportOutcome("no time data");
    EndWithFailure("Connection error - no time data received", exit_status::kNoTimeData);
  }
  CloseLink();
  return exit_status::kClockSet;
}

bool Run::HandOff(TimeLine& line, const Settings& settings) {
  if (line.service.refusal) {
    line.refusal = *line.service.refusal;
    return false;
  }
  TimeCodeSecond second;
  if (const int refused = ReadTimeCodeSecond(line.service.time_code, settings, second);
      refused != 0) {
    line.refusal = "the clock would refuse its time or date (error " + std::to_string(refused) + ")";
    return false;
  }
  const MarkSample sample{ClockAtMarkNs(line.mark),
                          MarkOffsetNs(line.mark, second.utc_ns, options_.delay_ns),
                          SampleLeap(line.service.leap, second.utc_ns), line.mark.BoundNs()};
  for (MarkHandoff* handoff : handoffs_) {
    if (const int refused = handoff->Deliver(sample); refused != 0) {
      RaiseError(static_cast<int16_t>(refused));
    }
  }
  return true;
}

int Run::FinishFromMarks(const DialogueResult& result, const Settings& settings, Transport& link) {
  const bool hands_off = !handoffs_.empty();
  // Each line's offset: the service's time minus the clock's at its mark. A
  // line that the setting would refuse is dropped; when every line is, the
  // run ends as the setting would with the first.
  std::vector<MarkMeasure> measures;
  std::vector<std::size_t> kept;
  int16_t refusal = 0;
  std::string refusal_cause;
  for (std::size_t i = 0; i < result.lines.size(); ++i) {
    const TimeLine& line = result.lines[i];
    TimeCodeSecond second;
    int refused = line.service.refusal ? err::kIllegalFunctionCall : 0;
    if (refused == 0) refused = ReadTimeCodeSecond(line.service.time_code, settings, second);
    if (refused != 0) {
      if (refusal == 0) {
        refusal = static_cast<int16_t>(refused);
        if (line.service.refusal) refusal_cause = *line.service.refusal;
      }
      continue;
    }
    const int64_t delay_ns = options_.exact || hands_off ? options_.delay_ns : 0;
    measures.push_back({MarkOffsetNs(line.mark, second.utc_ns, delay_ns), line.mark.BoundNs()});
    kept.push_back(i);
  }
  if (measures.empty()) {
    if (!refusal_cause.empty()) ReportCause(refusal_cause);
    RaiseError(refusal);
    return exit_status::kInternalFailure;  // only when the trap lets the run go on
  }
  const MarkChoice choice = ChooseMark(measures);
  const TimeLine& chosen = result.lines[kept[choice.chosen]];
  Report().time_line = chosen.text;
  Report().service = ServiceLineWords(chosen.service);
  if (!chosen.calibration.empty()) Report().service += ", " + chosen.calibration;
  Report().marks_kept = static_cast<int>(measures.size());
  Report().marks_dropped = result.dropped + static_cast<int>(result.lines.size() - measures.size());
  Report().marks_spread_ns = choice.spread_ns;
  Report().mark_chosen = static_cast<int>(choice.chosen) + 1;

  if (!hands_off && !options_.query) {
    // Several marks: the clock is stepped to the chosen mark's instant, as
    // in the exact mode; the second at the hang-up would be seconds late.
    const ExactSetting exact{chosen.mark, options_.delay_ns};
    SetClockFromTimeLine(chosen.service.time_code, settings, deliverable_, clock_, console_, link,
                         &exact);
    CloseLink();
    return exit_status::kClockSet;
  }

  const int64_t offset_ns = measures[choice.chosen].offset_ns;
  Report().offset_ns = offset_ns;
  if (options_.query) {
    Report().queried = true;
    Report().exact = options_.exact;
    Report().delay_ns = options_.exact ? options_.delay_ns : 0;
    ShowClockNotSet(offset_ns, "Query only: the clock was not set.", settings, deliverable_, clock_,
                    console_, link);
  } else {
    // The samples went at the marks' instants.
    Report().exact = true;
    Report().delay_ns = options_.delay_ns;
    std::string where;
    for (const MarkHandoff* handoff : handoffs_) {
      if (!where.empty()) where += " and ";
      where += handoff->Name();
    }
    Report().handed_to = where;
    if (options_.samples == 1) {
      ReportNote("a daemon selects a reference clock after a few of its samples: pair the hand-off "
                 "with --samples=10");
    }
    ShowClockNotSet(offset_ns, "The clock was not set: the marks went to the NTP daemon.", settings,
                    deliverable_, clock_, console_, link);
  }
  CloseLink();
  return exit_status::kClockSet;
}

void Run::WriteHeader() {
  console_.SetColor(kColorTitle, 0, 0);
  console_.Clear();
  console_.SetCursor(false);
  console_.WriteLine(TitleLine(deliverable_));
  console_.SetColor(kColorSeparator);
  console_.WriteLine(Separator());
  console_.SetColor(kColorInformation);
  console_.WriteLine();
}

void Run::WriteSummary(const Settings& settings) {
  console_.Write(deliverable_.port_label);
  console_.WriteLine(settings.port);
  console_.Write(deliverable_.number_label);
  console_.WriteLine(settings.number);
  console_.Write(deliverable_.diff_label);
  console_.Write(settings.diff);
  console_.WriteLine(" hours");
}

void Run::EndWithFailure(std::string_view message, int status) {
  console_.SetColor(kColorFailure);
  console_.WriteLine();
  console_.WriteLine(message);
  EndAfterRelease(status);
}

void Run::ErrorTrap(int16_t code) {
  if (code == err::kDeviceIoError && deliverable_.ignores_device_io_error) {
    ReportCause("");  // the run goes on: this was not why it ended
    return;
  }
  ReportOutcome("error " + std::to_string(code));
  if (Report().cause.empty()) ReportCause(TrapCause(code));
  console_.SetColor(kColorErrorTrap);
  console_.MoveTo(24, 1);
  console_.Write("Error");
  console_.WriteNumber(code);
  console_.WriteLine("has occurred! Program operation terminated.");
  // The status is the code itself, the number on the screen.
  EndAfterRelease(code);
}

void Run::EndAfterRelease(int status) {
  try {
    CloseLink();
  } catch (const RunEnded&) {
    // The link's release ended the run; this end decides its status.
  }
  EndRun(status);
}

void Run::CloseLink() {
  if (link_ == Link::kClosed) return;
  link_ = Link::kClosed;
  transport_.Close();
}

void Run::ReleaseLeftoverLink() {
  // A link whose Open ended the run has shut itself down (FossilLink's
  // bring-up failure); it is released again only when a stop cut the Open short.
  const bool held = link_ == Link::kOpen || (link_ == Link::kOpening && StopRequested());
  if (!held) return;
  try {
    CloseLink();
  } catch (const RunEnded&) {
    // FossilLink's Close ends the run; this run has ended already.
  }
}

}  // namespace

int RunProgram(const Deliverable& deliverable, std::string_view command_tail, Console& console,
               Transport& transport, Clock& clock, Keyboard& keyboard, IdleWait& wait,
               const RunOptions& options, const std::vector<MarkHandoff*>& handoffs) {
  ResetReport();
  Run run(deliverable, console, transport, clock, keyboard, wait, options, handoffs);
  return run.Execute(command_tail);
}

void ShowHelp(const Deliverable& deliverable, Console& console) {
  constexpr int kFirstRow = 4;
  constexpr int kNumberRow = 9;
  constexpr int kExampleRow = 12;
  for (std::size_t i = 0; i < deliverable.usage.size(); ++i) {
    const int row = kFirstRow + static_cast<int>(i);
    // The first line and the example line stand out from the body.
    const bool bright = row == kFirstRow || row == kExampleRow;
    console.SetColor(bright ? kColorValue : kColorInformation);
    std::string line(deliverable.usage[i]);
    if (row == kNumberRow) line += GroupedNumber(DefaultNumber());
    console.WriteLine(line);
  }
}

}  // namespace telclock
