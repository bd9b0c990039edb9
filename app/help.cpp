/*
 * Builds the text of the help option as one string and returns it without printing anything.
 * HelpText appends the sections in the order they are read, choosing between two wordings for the
 * two programs, and passes most of the two-column rows to HelpEntry, which pads and wraps them.
 * Headings, usage lines, the privileges paragraph and the example bypass HelpEntry, so their line
 * breaks are set by hand.
 */
#include "app/help.h"

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/deliverable.h"

namespace telclock {

namespace {

// Works on a copy. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, which a plain char above 127 can be.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}


}  // namespace

// The caller formats `devices` itself: it goes in unchanged under "Environment:", so it must
// consist of whole lines, each ending in a newline, or the next entry runs on from its last line.
std::string HelpText(const Deliverable& deliverable, std::string_view devices) {
  const std::string name = LowerCase(deliverable.program);
  const bool com = deliverable.checks_port;  // telclock's COM ports, else FOSSIL ports
  std::string text;
  text += "Usage: " + name + " [OPTION]... [/Cport] [/Nnumber] [/Ddiff]\n";
  text += "       " + name + " '?'             the usage screen\n";
  text += "       " + name + " --help | --version\n";
  text += "\n";
  text += "Sets the computer's clock from a telephone time service through an AT-command\n";
  text += com ? "modem on a serial port at 1200 bit/s.\n"
              : "modem at 1200 bit/s, served by the built-in FOSSIL driver.\n";
  text += "\n";
  text += "Switches (any letter case, any order, blanks between them or none):\n";
  HelpEntry(text, "/Cport",
        com ? "COM port to use, 1 or 2 (COM1, COM2); default 1"
            : "FOSSIL port to use, 0 to 7; default 0");
  // The default comes from DefaultNumber() rather than a literal, so the help cannot drift from
  // what that function returns.
  HelpEntry(text, "/Nnumber", "phone number to dial; default " + GroupedNumber(DefaultNumber()));
  HelpEntry(text, "/Ddiff",
        "the zone shown and set, UTC plus diff hours: \"+\" or \"-\" and up to two "
        "digits; default +0 (the system clock always ends at exact UTC)");
  // Unquoted, a shell may expand ? to the name of a one-character file in the current directory.
  HelpEntry(text, "?", "the usage screen (quote it: '?')");
  text += "\n";
  text += "Options (--name=VALUE or --name VALUE):\n";
  // The four leading blanks take the place of a short form such as "-h, ", so all the long names
  // line up.
  HelpEntry(text, "    --device=PATH",
        com ? "the serial device in place of the one /C chooses"
            : "the serial device in place of the FOSSIL port's own");
  HelpEntry(text, "    --exact", "set the clock to the instant of the time mark");
  HelpEntry(text, "    --delay=MS",
        "the link's known delay, added in the exact mode: 0 to 1000 ms, at most 3 "
        "decimals; default 0");
  HelpEntry(text, "    --service=FORM",
        "the time line's form: design, acts or european; default: told apart by the "
        "line's shape");
  HelpEntry(text, "    --query", "measure the clock's difference and set nothing");
  HelpEntry(text, "    --samples=N", "time marks to take, 1 to 30; default 1");
  HelpEntry(text, "    --chrony=PATH",
        "hand the marks to chronyd's socket at PATH instead of setting the clock");
  HelpEntry(text, "    --shm=UNIT",
        "hand the marks to the NTP shared memory segment UNIT, 0 to 255, instead of "
        "setting the clock");
  HelpEntry(text, "    --trace=FILE",
        "write every byte to and from the modem with its times, and the line's "
        "changes, to FILE as they happen");
  HelpEntry(text, "    --init=CMDS",
        "modem commands sent after ATV1Q0E1Z as a command of their own (M0: the "
        "speaker off): printable ASCII, 1 to 40 characters");
  HelpEntry(text, "    --quiet", "write the report line alone: no screen, no line mode texts");
  HelpEntry(text, "-h, --help", "this text");
  HelpEntry(text, "-V, --version", "the program's name and version");
  text += "With privileges its caller lacks (a file capability, set-user-id) the program\n"
          "ignores --device, --delay, --init and --trace, the device variables and the\n"
          "clock file's, and dials the build's number whatever /N says.\n";
  text += "\n";
  text += "Environment:\n";
  text += devices;
  HelpEntry(text, "TELCLOCK_CLOCK_FILE",
        "a virtual clock (a file holding an offset in ns) in place of the system "
        "clock, for a trial without root");
  HelpEntry(text, "NO_COLOR", "not empty: no colours");
  HelpEntry(text, "TERM", "dumb: line mode, no control sequences");
  HelpEntry(text, "LC_ALL, LC_CTYPE, LANG",
            "the character set: the box lines in UTF-8 where it is UTF-8, else ASCII");
  HelpEntry(text, "JOURNAL_STREAM", "set by systemd: the lines carry the journal's priorities");
  text += "\n";
  text += "Exit status:\n";
  // kClockSet and kTextShown are both 0, hence one entry for two outcomes.
  HelpEntry(text, "0", "the clock was set, or a help or usage text was shown");
  HelpEntry(text, "1", "an internal failure");
  HelpEntry(text, "2", com ? "a command-line error, or an illegal COM port" : "a command-line error");
  HelpEntry(text, "10", "no response from the modem");
  HelpEntry(text, "11", "no connection");
  HelpEntry(text, "12", "no time data");
  HelpEntry(text, "5, 6, 7, 68, 69, 70, 75", "the error code the screen shows");
  // A failed bring-up ends with the same numbers as the error trap, so for this program 68 and 70
  // get entries of their own as well.
  if (!com) {
    HelpEntry(text, "68", "the FOSSIL port could not be brought up");
    HelpEntry(text, "70", "the same, the device's permission refused");
  }
  // Matches exit_status::ForSignal: SIGINT is 2, giving 130, and SIGTERM is 15, giving 143.
  HelpEntry(text, "128+N", "ended by signal N (130 Ctrl-C, 143 SIGTERM)");
  text += "\n";
  text += "Example, with the modem simulator and a virtual clock (nothing real touched):\n";
  text += "  modemsim --link /tmp/modem --background\n";
  // The program names here are literals, not `name`, and the device path must equal the one given
  // to --link above.
  text += com ? "  TELCLOCK_COM1=/tmp/modem TELCLOCK_CLOCK_FILE=/tmp/clock telclock /D+1\n"
              : "  TELCLKFD_PORT0=/tmp/modem TELCLOCK_CLOCK_FILE=/tmp/clock telclkfd /D+1\n";
  text += "\n";
  text += "Every option, the screen, the report line and privileges: man " + name + "\n";
  return text;
}

// Appends one entry to `text`, always ending in a newline. An empty description still yields the
// name, followed by its padding.
void HelpEntry(std::string& text, std::string_view name, std::string_view description) {
  constexpr std::size_t kColumn = 24;  // where the descriptions start (from 0)
  constexpr std::size_t kWidth = 79;
  std::string line = "  ";
  line += name;
  // At least two blanks follow the name. "/Cport" makes 8 characters and gets 16 blanks; "LC_ALL,
  // LC_CTYPE, LANG" makes 24, gets two, and its description starts at 26 while its continuation
  // lines still start at 24.
  line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ') : "  ";
  // Words up to the width, the rest on lines of their own at the column.
  std::size_t at = 0;
  bool first_word = true;
  while (at < description.size()) {
    std::size_t end = description.find(' ', at);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view word = description.substr(at, end - at);
    // The 1 counts the blank before the word, so a line may be exactly 79 long. The first word of
    // a line is never wrapped: one too long for the column stays whole and overruns, instead of
    // leaving an empty line before it.
    if (!first_word && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      line = std::string(kColumn, ' ');
      first_word = true;
    }
    if (!first_word) line += ' ';
    line += word;
    first_word = false;
    // Steps over the blank; after the last word this passes the end of the description and stops
    // the loop.
    at = end + 1;
  }
  // The loop writes a line only when it wraps, so the last one is still pending here.
  text += line + "\n";
}

}  // namespace telclock
