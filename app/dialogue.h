// The modem dialogue and the timing primitives every wait rests on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mark.h"
#include "app/service_line.h"

namespace telclock {

class Clock;
class Console;
class IdleWait;
class Keyboard;
class Transport;
struct Deliverable;
struct Settings;

enum class DialogueOutcome { kTimeLineReceived, kNoModemResponse, kNoConnection, kNoTimeData };

// One time line taken after the header's mark: its text, its mark, and
// whether it may set the clock (else `refusal` says why, in the report
// line's words).
struct TimeLine {
  std::string text;
  Mark mark{};
  bool counts = false;
  std::string refusal;
  ServiceLine service{};      // the text read by its form
  std::string calibration{};  // ACTS in the exact mode: whether its echo calibration took
};

struct DialogueResult {
  DialogueOutcome outcome;
  std::string time_line;  // with kTimeLineReceived: the first time line kept
  Mark mark{};            // with kTimeLineReceived: the mark that ended it
  ServiceLine service{};  // with kTimeLineReceived: the time line read by its form
  std::string calibration{};  // ACTS in the exact mode: how its echo calibration went
  // With kTimeLineReceived: every time line kept, in the order they came
  // (one in the design's run, up to DialogueContext::samples), and how many
  // were dropped.
  std::vector<TimeLine> lines{};
  int dropped = 0;
};

// What the dialogue works with; one per run.
struct DialogueContext {
  Transport& transport;
  Console& console;
  Clock& clock;
  Keyboard& keyboard;
  IdleWait& wait;  // between the passes that found nothing
  const Deliverable& deliverable;
  bool exact = false;        // the exact mode: a mark must vouch for its instant
  bool esc_pressed = false;  // set when Esc ended a wait
  // --service: the form of the service's lines; nothing: each line's shape
  // tells. A `#` is a mark only of ACTS and the European code, and in the
  // exact mode every mark of ACTS goes straight back to the service.
  std::optional<LineForm> form{};
  // The time lines the call stays on the line for after the header's mark
  // (--samples): 1 in the design's run.
  int samples = 1;
  // --init: modem commands sent after the initialisation, as a command of
  // their own with its own wait for OK; empty: none.
  std::string init_commands{};
  // Called with each time line that counts, as soon as it is in (the marks
  // handed to an NTP daemon go out one by one); false drops the line, with
  // the reason noted in its `refusal`. None: every line that counts is kept.
  std::function<bool(TimeLine&)> take{};
};

// What a wait for a mark gathered, and the mark it ended at.
struct MarkWait {
  std::string text;
  // The wait ended at the carriage return after its `*` (else it ran out of
  // time or Esc ended it); `mark` holds that `*` and carriage return.
  bool ended_at_line_end = false;
  Mark mark{};
  std::size_t mark_at = std::string::npos;  // where in `text` the mark is
};

// Waits the given number of seconds on the time of day, asleep in `wait`
// between its passes.
void Pause(Clock& clock, IdleWait& wait, float seconds);
// Sends the text one character at a time with a 0.1 s pause after each.
void SendCommand(DialogueContext& ctx, std::string_view text);
// Gathers and echoes received text until the target (a leading "#" adds
// "BUSY" and "NO ") is followed by a carriage return, or the time runs out.
// Returns the empty text when Esc was pressed. A pass that takes neither a
// character nor a key is followed by the idle wait.
std::string WaitForText(DialogueContext& ctx, std::string_view target, float seconds);
// In a wait for "*" a `#` is the mark too where it ends a line of ACTS's or
// the European code's length, or where `form` names one of them; in the
// exact mode a mark that ends a line of ACTS is sent straight back in the
// pass that took it.
// WaitForText for "*", which notes the passes that took the first `*` and
// the carriage return after it (one monotonic reading a look, the clock read
// with it at the `*`) and brackets the mark's instant.
MarkWait WaitForMark(DialogueContext& ctx, float seconds);
// The wait for the time line after the header's mark, up to the next `*` and
// its line end within `seconds`. The line counts only when it ends with its
// mark (nothing but blanks between the `*` and the carriage return), the
// mark was taken fresh (a look of this wait found the link empty before it,
// and the run was not held off its passes around it), its line end came
// within kMostMarkLatenessNs and, in the exact mode, its bracket is within
// the exact mode's bound. The line is read by its form (`service`); a
// European line's instant is its carriage return's, where its second
// begins. ACTS in the exact mode: the first line marked `#` (its delay
// measured by the echo) within `seconds`, else the last `*` line that
// counted, with `calibration` saying which.
TimeLine TakeTimeLine(DialogueContext& ctx, float seconds = 10.0f);
// The whole dialogue, from the dialling notice to the time line. With several
// samples it stays on the line for that many time lines after the header's
// mark, each its own wait: a line that does not count (or that `take` drops)
// is dropped and the call goes on, until the service sends no mark within
// the wait (the call is over) or Esc ends it; no time data only when no line
// is kept.
DialogueResult RunDialogue(DialogueContext& ctx, const Settings& settings);

}  // namespace telclock
