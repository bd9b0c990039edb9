// The modem dialogue and the timing primitives every wait rests on.
#pragma once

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
};

// What the dialogue works with; one per run.
struct DialogueContext {
  Transport& transport;
  Console& console;
  Clock& clock;
  Keyboard& keyboard;
  IdleWait& wait;  // between the passes that found nothing
  const Deliverable& deliverable;
  bool esc_pressed = false;  // set when Esc ended a wait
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
// The whole dialogue, from the dialling notice to the time line.
DialogueResult RunDialogue(DialogueContext& ctx, const Settings& settings);

}  // namespace telclock
