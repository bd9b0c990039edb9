// The modem dialogue and the timing primitives every wait rests on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

class Clock;
class Console;
class IdleWait;
class Keyboard;
class Transport;
struct Deliverable;
struct Settings;

enum class DialogueOutcome { kTimeLineReceived, kNoModemResponse, kNoConnection, kNoTimeData };

struct DialogueResult {
  DialogueOutcome outcome;
  std::string time_line;  // with kTimeLineReceived
  // With kTimeLineReceived: the instant (IdleWait::MonotonicNs) of the pass
  // that took the `*` which ended the time line from the link.
  int64_t mark_ns = 0;
};

// How promptly a wait for the mark took its `*` and its line end, on the
// idle wait's monotonic clock: the pass that took the `*`, the last pass
// before it that found the link empty (the `*` came after that one), the
// pass that took the line end, and the longest gap between two passes from
// the `*` to the line end.
struct MarkTiming {
  int64_t mark_ns = 0;
  int64_t empty_before_ns = 0;
  int64_t end_ns = 0;
  int64_t longest_gap_ns = 0;
};

// The longest a time line's line end may follow its `*`, and the longest the
// run may be held off its passes around them (twelve characters at
// 1200 bit/s; an honest line end comes one character, 8.33 ms, after it).
inline constexpr int64_t kMostMarkLatenessNs = 100'000'000;

// What the dialogue works with; one per run.
struct DialogueContext {
  Transport& transport;
  Console& console;
  Clock& clock;
  Keyboard& keyboard;
  IdleWait& wait;  // between the passes that found nothing
  const Deliverable& deliverable;
  bool esc_pressed = false;  // set when Esc ended a wait
  MarkTiming mark{};         // of the last wait for "*" that ended at a line end
};

// Waits the given number of seconds on the time of day, asleep in `wait`
// between its passes.
void Pause(Clock& clock, IdleWait& wait, float seconds);
// Sends the text one character at a time with a 0.1 s pause after each.
void SendCommand(DialogueContext& ctx, std::string_view text);
// Gathers and echoes received text until the target (a leading "#" adds
// "BUSY" and "NO ") is followed by a carriage return, or the time runs out.
// Returns the empty text when Esc was pressed. A pass that takes neither a
// character nor a key is followed by the idle wait. A wait for "*" notes
// its MarkTiming, with one monotonic reading a pass.
std::string WaitForText(DialogueContext& ctx, std::string_view target, float seconds);
// The whole dialogue, from the dialling notice to the time line.
DialogueResult RunDialogue(DialogueContext& ctx, const Settings& settings);

}  // namespace telclock
