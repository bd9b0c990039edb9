/*
 * Turns the argument list into an Options value and supplies the help and version texts.
 * ParseOptions goes through the arguments once from left to right, passing their values to the
 * number parsers here or to the by-name lookups of the other headers. Conditions that span several
 * options wait until the loop is over, so the order of the options does not matter to them.
 * Nothing here prints or exits: the caller gets a ParseResult and acts on it.
 */
#include "tools/modemsim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/modemsim/calendar.h"

#ifndef MODEMSIM_VERSION
#error "MODEMSIM_VERSION must be defined by the build"
#endif

namespace modemsim {
namespace {

// The message for --cps takes its limit from this constant, but those for the two delays spell out
// 3600 and 1000, so a change to either delay limit must be made there too.
constexpr int kMaxCps = 1'000'000;
constexpr double kMaxDialDelaySeconds = 3600;
constexpr double kMaxLineDelayMs = 1000;

// Takes digits alone, so a sign, a blank or a decimal point fails, and *cps is left as it was on
// failure. Leading zeros count towards the length: "0000120" gives 120, "00000120" is refused.
bool ParseCps(const std::string& text, int* cps) {
  // Seven digits are enough for kMaxCps and hold v to 9,999,999 at most, so the sum below cannot
  // overflow an int.
  if (text.empty() || text.size() > 7) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Zero is refused because a rate of 0 stands for no pacing, which is asked for with --no-pace.
  if (v < 1 || v > kMaxCps) return false;
  *cps = v;
  return true;
}

// A decimal number from 0 to `most`, in units of `unit_nanos`.
bool ParseDecimal(const std::string& text, double most, double unit_nanos, int64_t* nanos) {
  if (text.empty()) return false;
  // strtod alone would also take leading blanks, signs, exponents, hexadecimal, "inf" and "nan";
  // this check leaves it plain digits and points, so "1e3" fails here.
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  // strtod sets errno when a number is out of range but does not clear it on success, so an old
  // error would otherwise look like a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The end pointer catches what the character check lets through: "1.2.3" stops at the second
  // point, and "." converts nothing. A value equal to the limit passes. With a unit of 1e6, "12.5"
  // becomes 12,500,000.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 ||
      v > most) {
    return false;
  }
  *nanos = static_cast<int64_t>(std::llround(v * unit_nanos));
  return true;
}

// Built from the same table as the help text, so a scenario added there also appears in the error
// message.
std::string ScenarioNames() {
  std::string names;
  for (const ScenarioInfo& info : AllScenarios()) {
    if (!names.empty()) names += ", ";
    names += info.name;
  }
  return names;
}

}  // namespace

// The division drops the fraction: 120 characters per second give 8,333,333 ns. The test for a
// positive rate also keeps a rate of 0 from dividing by zero.
int64_t IntervalNanos(int cps) { return cps > 0 ? kNanosPerSecond / cps : 0; }

// *options is written only with kRun and *error only with kError. The first bad argument ends the
// parse, and when an option is repeated the later value replaces the earlier one.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* options,
                         std::string* error) {
  Options o;
  // These record what was given, which the values cannot tell: a cps of 120 may be the default or
  // an explicit --cps 120.
  bool have_link = false;
  bool have_cps = false;
  bool no_pace = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Returns at once, so neither --link nor correct arguments after this one are needed; a bad
    // argument before it still gives kError.
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version" || arg == "-V") return ParseResult::kVersion;
    std::string value;
    bool has_inline_value = false;
    // The split is at the first equals sign, so "--log=a=b" gives the value "a=b". Short options
    // are not split.
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline_value = true;
      }
    }
    // Fetches the value from after the equals sign or from the next argument. In the second case
    // it advances the loop's own i, so the value is not read again as an option. The next argument
    // is taken whatever it looks like: "--log --help" names a file "--help".
    auto takes_value = [&](std::string* out) {
      if (has_inline_value) {
        *out = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (arg == "--no-pace" || arg == "--leap") {
      if (has_inline_value) {
        *error = arg + " takes no value";
        return ParseResult::kError;
      }
      if (arg == "--leap") {
        o.leap = true;
      } else {
        no_pace = true;
      }
      continue;
    }
    if (arg == "--background") {
      if (has_inline_value) {
        *error = "--background takes no value";
        return ParseResult::kError;
      }
      o.background = true;
      continue;
    }
    std::string v;
    if (arg == "--link") {
      if (!takes_value(&v)) return ParseResult::kError;
      // "--link=" counts as having a value, an empty one, so takes_value lets it through and it is
      // refused here.
      if (v.empty()) {
        *error = "--link needs a path";
        return ParseResult::kError;
      }
      o.link = v;
      have_link = true;
    } else if (arg == "--scenario") {
      if (!takes_value(&v)) return ParseResult::kError;
      std::optional<Scenario> s = ScenarioByName(v);
      if (!s) {
        *error = "unknown scenario '" + v + "' (one of: " + ScenarioNames() + ")";
        return ParseResult::kError;
      }
      o.scenario = *s;
    } else if (arg == "--format") {
      if (!takes_value(&v)) return ParseResult::kError;
      std::optional<LineFormat> f = LineFormatByName(v);
      if (!f) {
        *error = "unknown format '" + v + "' (one of: one-line, two-line)";
        return ParseResult::kError;
      }
      o.format = *f;
    } else if (arg == "--service") {
      if (!takes_value(&v)) return ParseResult::kError;
      std::optional<ServiceKind> k = ServiceKindByName(v);
      if (!k) {
        *error = "unknown service '" + v + "' (one of: design, acts, european)";
        return ParseResult::kError;
      }
      o.service = *k;
    } else if (arg == "--line-delay") {
      if (!takes_value(&v)) return ParseResult::kError;
      if (!ParseDecimal(v, kMaxLineDelayMs, 1e6, &o.line_delay_nanos)) {
        *error = "--line-delay '" + v + "' is not a number of milliseconds from 0 to 1000";
        return ParseResult::kError;
      }
    } else if (arg == "--start") {
      if (!takes_value(&v)) return ParseResult::kError;
      std::optional<int64_t> start = ParseStartTime(v);
      if (!start) {
        *error = "--start '" + v +
                 "' is not a UTC time \"YYYY-MM-DD HH:MM:SS\" from 1858-11-17 to 2132-08-31";
        return ParseResult::kError;
      }
      // Left unset without --start, which stands for the real clock.
      o.start = start;
    } else if (arg == "--log") {
      if (!takes_value(&v)) return ParseResult::kError;
      // An empty name in Options means that no --log was given, so an explicit empty one is
      // refused rather than taken for the default.
      if (v.empty()) {
        *error = "--log needs a file name";
        return ParseResult::kError;
      }
      o.log = v;
    } else if (arg == "--cps") {
      if (!takes_value(&v)) return ParseResult::kError;
      if (!ParseCps(v, &o.cps)) {
        *error = "--cps '" + v + "' is not a whole number of characters per second from 1 to " +
                 std::to_string(kMaxCps);
        return ParseResult::kError;
      }
      have_cps = true;
    } else if (arg == "--dial-delay") {
      if (!takes_value(&v)) return ParseResult::kError;
      // The factor turns seconds into nanoseconds, where --line-delay uses 1e6 for milliseconds:
      // "0.5" is stored as 500,000,000.
      if (!ParseDecimal(v, kMaxDialDelaySeconds, 1e9, &o.dial_delay_nanos)) {
        *error = "--dial-delay '" + v + "' is not a number of seconds from 0 to 3600";
        return ParseResult::kError;
      }
    } else {
      *error = "unknown argument '" + arg + "'";
      return ParseResult::kError;
    }
  }
  if (!have_link) {
    *error = "--link PATH is required";
    return ParseResult::kError;
  }
  // Checked after the loop so that the conflict is found in whichever order the two were given.
  if (have_cps && no_pace) {
    *error = "--cps and --no-pace cannot be used together";
    return ParseResult::kError;
  }
  // What a service's lines cannot show is refused rather than left out in
  // silence, so that a test never takes a normal line for the case it asked for.
  if (o.service != ServiceKind::kDesign) {
    // The format is tested first, so with both a two-line format and a design-only scenario the
    // message names the format. A null pointer means that the service can play the request.
    const char* unplayable = o.format == LineFormat::kTwoLine        ? "--format two-line"
                             : o.scenario == Scenario::kNoMark    ? "--scenario no-mark"
                             : o.scenario == Scenario::kHighBytes ? "--scenario high-bytes"
                                                                  : nullptr;
    if (unplayable != nullptr) {
      *error = std::string(unplayable) + " plays only with --service design";
      return ParseResult::kError;
    }
  } else if (o.leap) {
    *error = "--leap plays only with --service acts or european";
    return ParseResult::kError;
  }
  // IntervalNanos turns this 0 into an interval of 0.
  if (no_pace) o.cps = 0;
  *options = o;
  return ParseResult::kRun;
}

// The option descriptions are literal text, so a changed default or limit has to be changed here
// by hand; the scenario list is filled in from the table.
std::string HelpText() {
  std::string text =
      "Usage: modemsim --link PATH [--scenario NAME] [--format one-line|two-line]\n"
      "                [--start \"YYYY-MM-DD HH:MM:SS\"] [--log FILE] [--cps N | --no-pace]\n"
      "                [--dial-delay SECONDS] [--service design|acts|european]\n"
      "                [--line-delay MS] [--leap] [--background]\n"
      "       modemsim --help | --version\n"
      "\n"
      "Plays an AT-command modem and the telephone time service on a pseudo-terminal,\n"
      "so that telclock and telclkfd can be run and tested without a modem.\n"
      "\n"
      "  --link PATH        make PATH a symbolic link to the simulated modem's device\n"
      "                     (an old link there is replaced; removed again at exit)\n"
      "  --scenario NAME    how the modem and the line behave (default: normal)\n"
      "  --format NAME      one-line: \"MJD DDD HHMMSS UTC *\" (default); two-line:\n"
      "                     \"MJD DDD HHMMSS UTC\" CR LF, then \"*\" CR LF (design only,\n"
      "                     as are the scenarios no-mark and high-bytes)\n"
      "  --start TIME       the simulated UTC time at start (default: the real clock)\n"
      "  --log FILE         write the event log to FILE (default: standard error)\n"
      "  --cps N            send N characters per second (default 120, 1200 bit/s)\n"
      "  --no-pace          send without pacing\n"
      "  --dial-delay S     seconds from the dial command to its result (default 2)\n"
      "  --service NAME     design: the time code below (default); acts: the US\n"
      "                     institute's ACTS lines, marks sent msADV early (45 ms,\n"
      "                     then half of each echoed mark's round trip, marked #),\n"
      "                     the call ended after 40 s; european: the European\n"
      "                     telephone time code, its second at the CR after the mark\n"
      "  --line-delay MS    the line's one-way delay, both ways (default 0)\n"
      "  --leap             acts and european: announce a leap second at the end of\n"
      "                     the month\n"
      "  --background       return once the link is there, printing the simulator's\n"
      "                     process id; it goes on alone (its log only with --log)\n"
      "  -h, --help         show this text\n"
      "  -V, --version      show the version\n"
      "\n"
      "The modem echoes commands (E1) and answers AT, ATZ, ATE0/1, ATV0/1, ATQ0/1,\n"
      "the setup commands B0/1, L0-3, M0-3, X0-4, Y0/1, &C0/1 and &D0-3 (also\n"
      "combined, as ATV1Q0E1Z or ATB1&C0&D2E0L1M1Q0V1Y1) and ATDT/ATDP/ATD with a\n"
      "number. After CONNECT the service sends a short header, then every second\n"
      "the line \"MJD DDD HHMMSS UTC *\" of the coming second (with --format\n"
      "two-line the time code on its own line and the * on the next), the * sent\n"
      "exactly at the start of that second, then CR LF. The simulator ends with\n"
      "status 0 when the program closes the device (HANGUP) or on SIGTERM or\n"
      "SIGINT; bad arguments give 2.\n"
      "\n"
      "Scenarios:\n";
  for (const ScenarioInfo& info : AllScenarios()) {
    std::string name(info.name);
    // Pads each name with blanks to 14 columns so that the summaries line up: "no-mark" gets
    // seven. A name longer than 14 characters would be cut.
    name.resize(14, ' ');
    text += "  " + name + std::string(info.summary) + "\n";
  }
  text +=
      "\n"
      "Log: one event per line, \"<epoch seconds.microseconds> <KIND> <payload>\":\n"
      "  START   scenario, line format, service, line delay, simulated start time,\n"
      "          device, link and pace\n"
      "  OPEN    the program opened the device\n"
      "  RX      one byte received from the program, two hex digits\n"
      "  CMD     a complete command line as received (C escapes)\n"
      "  SEND    a result code, header or service line once sent (C escapes)\n"
      "  MARK    <epoch seconds the mark (* or #) was written> <MJD DDD HHMMSS>\n"
      "  MARKCR  <epoch seconds the CR after the mark was written> <MJD DDD HHMMSS>\n"
      "          (for european the instant its second begins)\n"
      "  ECHO    acts: an echoed mark's round trip and the advance it gives\n"
      "  CALLEND acts: the service ended the call (NO CARRIER follows)\n"
      "  HANGUP  the program closed the device\n"
      "  VANISH  the simulated modem disappeared (vanish-* scenarios)\n"
      "  STOP    a signal ended the simulator\n"
      "  EXIT    the exit status\n"
      "\n"
      "Example (the simulator ends when the program hangs up):\n"
      "  modemsim --link /tmp/modem --log /tmp/modem.log --background\n"
      "  TELCLOCK_COM1=/tmp/modem TELCLOCK_CLOCK_FILE=/tmp/clock telclock /C1\n";
  return text;
}

// The compiler joins adjacent literals, so the build must define MODEMSIM_VERSION as a quoted
// string. The line end is included because the caller writes the text with fputs, which adds none.
std::string VersionText() { return "modemsim " MODEMSIM_VERSION "\n"; }

}  // namespace modemsim
