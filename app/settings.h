// The command line: the Linux options, the help request and the three switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telclock {

struct Deliverable;
class Console;

// --service: which time service's line the run reads.
enum class ServiceForm { kAuto, kDesign, kActs, kEuropean };

struct Settings {
  std::string port;    // exactly one character
  std::string number;  // at least one character
  std::string diff;    // 1 to 3 characters, the first "+" or "-"
};

// The run's Linux options, the long options of the command line. They are
// taken out of the arguments before the command tail is made, so the switches
// and the screen's summary are as they would be without them. The texts carry
// "{}" so that a designated initialiser may leave them out.
struct RunOptions {
  // --device=PATH: the serial device in place of the one the port would
  // choose (telclock's /C, telclkfd's FOSSIL port); empty: the port's own.
  std::string device{};
  // --exact: the clock set to the instant of the mark that ended the time
  // line, plus `delay_ns`.
  bool exact = false;
  // --delay=MS: the link's known delay, 0 to kMostDelayNs.
  int64_t delay_ns = 0;
  // --service=design|acts|european: the time line's form; kAuto tells them
  // apart by the line's shape.
  ServiceForm service = ServiceForm::kAuto;
  // --query: measure the clock's difference, set nothing.
  bool query = false;
  // --samples=N: the marks taken, 1 to kMostSamples.
  int samples = 1;
  // --chrony=PATH: the marks go to chronyd's socket at PATH (non-empty).
  std::string chrony_socket{};
  // --shm=UNIT: the marks go to the NTP shared-memory segment UNIT, 0 to
  // kMostShmUnit; -1 none.
  int shm_unit = -1;
  // --trace=FILE: every byte to and from the modem written to FILE.
  std::string trace_path{};
  // --init=COMMANDS: modem commands sent after the initialisation, printable
  // ASCII, 1 to kMostInitLength characters.
  std::string init_commands{};
  // --quiet: the report line alone, no screen and no line mode texts.
  bool quiet = false;
  // The build's number dialled whatever /N says (a run with privileges its
  // caller lacks); the screen shows the number dialled.
  bool builtin_number = false;
};

// The largest --samples.
constexpr int kMostSamples = 30;
// The largest --shm unit.
constexpr int kMostShmUnit = 255;
// The longest --init: a modem's command buffer holds about 40 characters
// after the "AT".
constexpr std::size_t kMostInitLength = 40;

// The largest --delay: one second. A link's own delay (a modem's buffering, a
// wire) is milliseconds; anything near a second is a typing mistake.
constexpr int64_t kMostDelayNs = 1'000'000'000;

// What the arguments ask for. Every argument that starts with "-" is a Linux
// option: "--help" or "-h" (the help text), "--version" or "-V", the long
// options of RunOptions, those with a value as "--name=VALUE" or "--name
// VALUE" ("--device", "--delay", "--service", "--samples", "--chrony",
// "--shm", "--trace", "--init"), the others bare ("--exact", "--query",
// "--quiet"); any other, wherever it stands ("-v", "-x", "--", "-"), is a
// command-line error, and so is a malformed value or "--query" with
// "--chrony" or "--shm". A word that holds a "?" ("?", "/N?") asks for the
// usage screen. The first usage, help, version or error argument decides; a long option given twice takes its last value. Everything else
// ("/C1", "/N--5", "junk") is a word of the command tail, in its order.
struct CommandLine {
  // kUsage: the usage screen ("?"); kHelp: the help text (--help).
  enum class Request { kRun, kUsage, kHelp, kVersion, kError };
  Request request = Request::kRun;
  // kError: what is wrong, naming the argument as the report line writes
  // texts ("unknown option '--x'"), without the program's name.
  std::string error;
  RunOptions options;
  std::vector<std::string> words;  // the arguments left for the command tail
};
CommandLine ReadCommandLine(int argc, const char* const* argv);

// Reads a --delay value: a decimal number of milliseconds, digits with up to
// three decimals after a point ("0", "2.5", "12.125"), at most 1000. Returns
// the delay in nanoseconds, or -1 for any other text.
int64_t ParseDelay(std::string_view text);

// The command tail of the words: joined with single blanks, leading blanks
// skipped, cut at CR or NUL, a-z upper-cased.
std::string CommandTail(const std::vector<std::string>& words);
// The command tail of the program's arguments: "?" when they ask for the
// usage screen, else the tail of the words that the Linux options leave.
std::string CommandTail(int argc, const char* const* argv);
// True when the tail asks for the usage text ("?" anywhere).
bool IsHelpRequest(std::string_view tail);
// The value given with one switch ("/C", "/N" or "/D"), or the empty text.
std::string GetSwitch(std::string_view tail, std::string_view name);
// The Settings record. For a deliverable with the port check, a port other than
// "1" or "2" writes the complaint on the console and ends the run.
Settings ReadSettings(std::string_view tail, const Deliverable& deliverable, Console& console);

}  // namespace telclock
