#include "app/settings.h"

#include <utility>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/report.h"

namespace telclock {

namespace {

constexpr std::string_view kDevice = "--device";
constexpr std::string_view kDelay = "--delay";
constexpr std::string_view kExact = "--exact";
constexpr std::string_view kService = "--service";
constexpr std::string_view kQuery = "--query";
constexpr std::string_view kSamples = "--samples";
constexpr std::string_view kChrony = "--chrony";
constexpr std::string_view kShm = "--shm";
constexpr std::string_view kTrace = "--trace";
constexpr std::string_view kInit = "--init";
constexpr std::string_view kQuiet = "--quiet";

// "'<text>'", the text written as the report line writes what came from
// outside: a terminal's control sequence in an argument never reaches stderr.
std::string Quoted(std::string_view text) {
  // Appended, not "'" + ...: see the sign of the difference below.
  std::string quoted = "'";
  quoted += PlainText(text);
  quoted += '\'';
  return quoted;
}

// The value of a long option that takes one: "--name=VALUE", or "--name"
// followed by VALUE as the next argument. Returns false when `arg` is not
// that option; `value` is empty when the value is missing.
bool TakeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv,
               int& i, std::string& value, bool& missing) {
  if (arg == name) {
    missing = i + 1 >= argc || argv[i + 1] == nullptr;
    if (!missing) value = argv[++i];
    return true;
  }
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    missing = false;
    return true;
  }
  return false;
}

// A decimal number of 0 to `most`, digits only ("7", "007"); -1 for any
// other text ("", "+1", "1.0", " 1", "0x1", one too large).
int ParseSmallNumber(std::string_view text, int most) {
  if (text.empty()) return -1;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
    if (number > most) return -1;  // also keeps it from overflowing
  }
  return number;
}

// Modem commands a modem can take as one command line after "AT": printable
// ASCII (no control character, which a modem could read as the end of the
// line or an escape), 1 to kMostInitLength characters.
bool IsModemCommands(std::string_view text) {
  if (text.empty() || text.size() > kMostInitLength) return false;
  for (const char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

int64_t ParseDelay(std::string_view text) {
  constexpr int64_t kNsPerMs = 1'000'000;
  std::size_t i = 0;
  int64_t ms = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    ms = ms * 10 + (text[i] - '0');
    if (ms > kMostDelayNs / kNsPerMs) return -1;  // also keeps the sum from overflowing
  }
  if (i == 0) return -1;  // no digits before the point: ".5", "", "-1", "+1"
  int64_t fraction_ns = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t scale = kNsPerMs;
    std::size_t decimals = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++decimals) {
      if (decimals == 3) return -1;
      scale /= 10;
      fraction_ns += (text[i] - '0') * scale;
    }
    if (decimals == 0) return -1;  // "5."
  }
  if (i != text.size()) return -1;  // "5ms", "1e3", "2,5", " 5"
  const int64_t delay_ns = ms * kNsPerMs + fraction_ns;
  return delay_ns <= kMostDelayNs ? delay_ns : -1;
}

CommandLine ReadCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  RunOptions& options = line.options;
  const auto refuse = [&line](std::string error) {
    line.request = CommandLine::Request::kError;
    line.error = std::move(error);
    return line;
  };
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    const std::string_view arg = argv[i];
    // A "?" anywhere in a word asks for the usage screen.
    if (!arg.starts_with('-') && arg.find('?') == std::string_view::npos) {
      line.words.emplace_back(arg);
      continue;
    }
    if (!arg.starts_with('-')) {
      line.request = CommandLine::Request::kUsage;
      return line;
    }
    if (arg == "--help" || arg == "-h") {
      line.request = CommandLine::Request::kHelp;
      return line;
    }
    if (arg == "--version" || arg == "-V") {
      line.request = CommandLine::Request::kVersion;
      return line;
    }

    // The bare options.
    bool* flag = nullptr;
    std::string_view flag_name;
    for (const auto& [name, target] : {std::pair{kExact, &options.exact},
                                       std::pair{kQuery, &options.query},
                                       std::pair{kQuiet, &options.quiet}}) {
      if (arg == name || (arg.starts_with(name) && arg.size() > name.size() &&
                          arg[name.size()] == '=')) {
        flag = target;
        flag_name = name;
      }
    }
    if (flag != nullptr) {
      if (arg != flag_name) return refuse("option " + Quoted(flag_name) + " takes no value");
      *flag = true;
      continue;
    }

    std::string value;
    bool missing = false;
    if (TakeValue(arg, kDevice, argc, argv, i, value, missing)) {
      if (missing || value.empty()) return refuse("option '--device' needs a device path");
      options.device = std::move(value);
      continue;
    }
    if (TakeValue(arg, kDelay, argc, argv, i, value, missing)) {
      if (missing) return refuse("option '--delay' needs a number of milliseconds");
      const int64_t delay_ns = ParseDelay(value);
      if (delay_ns < 0) {
        return refuse("invalid delay " + Quoted(value) +
                      " (milliseconds, 0 to 1000, at most 3 decimals)");
      }
      options.delay_ns = delay_ns;
      continue;
    }
    if (TakeValue(arg, kService, argc, argv, i, value, missing)) {
      if (missing) return refuse("option '--service' needs design, acts or european");
      if (value == "design") {
        options.service = ServiceForm::kDesign;
      } else if (value == "acts") {
        options.service = ServiceForm::kActs;
      } else if (value == "european") {
        options.service = ServiceForm::kEuropean;
      } else {
        return refuse("invalid service " + Quoted(value) + " (design, acts or european)");
      }
      continue;
    }
    if (TakeValue(arg, kSamples, argc, argv, i, value, missing)) {
      if (missing) return refuse("option '--samples' needs a number of marks");
      const int samples = ParseSmallNumber(value, kMostSamples);
      if (samples < 1) return refuse("invalid number of samples " + Quoted(value) + " (1 to 30)");
      options.samples = samples;
      continue;
    }
    if (TakeValue(arg, kChrony, argc, argv, i, value, missing)) {
      if (missing || value.empty()) return refuse("option '--chrony' needs a socket path");
      options.chrony_socket = std::move(value);
      continue;
    }
    if (TakeValue(arg, kShm, argc, argv, i, value, missing)) {
      if (missing) return refuse("option '--shm' needs a unit number");
      const int unit = ParseSmallNumber(value, kMostShmUnit);
      if (unit < 0) return refuse("invalid SHM unit " + Quoted(value) + " (0 to 255)");
      options.shm_unit = unit;
      continue;
    }
    if (TakeValue(arg, kTrace, argc, argv, i, value, missing)) {
      if (missing || value.empty()) return refuse("option '--trace' needs a file path");
      options.trace_path = std::move(value);
      continue;
    }
    if (TakeValue(arg, kInit, argc, argv, i, value, missing)) {
      if (missing) return refuse("option '--init' needs modem commands");
      if (!IsModemCommands(value)) {
        return refuse("invalid modem commands " + Quoted(value) +
                      " (printable ASCII, 1 to 40 characters)");
      }
      options.init_commands = std::move(value);
      continue;
    }
    return refuse("unknown option " + Quoted(arg));
  }
  // A query hands nothing on.
  if (options.query && (!options.chrony_socket.empty() || options.shm_unit >= 0)) {
    return refuse(std::string("options '--query' and ") +
                  (options.chrony_socket.empty() ? "'--shm'" : "'--chrony'") +
                  " exclude each other (a query hands nothing on)");
  }
  return line;
}

std::string CommandTail(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }

  std::string tail;
  std::size_t i = joined.find_first_not_of(' ');
  if (i == std::string::npos) return tail;
  for (; i < joined.size(); ++i) {
    char c = joined[i];
    if (c == '\r' || c == '\0') break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    tail += c;
  }
  return tail;
}

std::string CommandTail(int argc, const char* const* argv) {
  const CommandLine line = ReadCommandLine(argc, argv);
  if (line.request == CommandLine::Request::kUsage) return "?";
  return CommandTail(line.words);
}

bool IsHelpRequest(std::string_view tail) { return tail.find('?') != std::string_view::npos; }

std::string GetSwitch(std::string_view tail, std::string_view name) {
  const std::size_t at = tail.find(name);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = tail.substr(at + name.size());
  // A value never holds a blank or a "/": either ends it.
  return std::string(rest.substr(0, rest.find_first_of(" /")));
}

Settings ReadSettings(std::string_view tail, const Deliverable& deliverable, Console& console) {
  Settings settings;
  settings.port = GetSwitch(tail, "/C").substr(0, 1);
  settings.number = GetSwitch(tail, "/N");
  settings.diff = GetSwitch(tail, "/D").substr(0, 3);

  if (settings.port.empty()) settings.port = std::string(1, deliverable.default_port);
  if (settings.number.empty()) settings.number = DefaultNumber();
  if (settings.diff.empty()) settings.diff.push_back('0');  // see the sign below

  if (deliverable.checks_port && settings.port != "1" && settings.port != "2") {
    console.SetColor(color::kLightRed);
    console.Write("Illegal COM port: ");
    console.WriteLine(settings.port);
    ReportOutcome("illegal COM port");
    std::string cause = "/C";
    cause += settings.port;
    cause += ": COM1 and COM2 only";
    ReportCause(cause);
    EndRun(exit_status::kCommandLine);
  }

  // The difference always carries its sign; an unsigned one keeps two digits.
  const char sign = settings.diff.front();
  if (sign != '+' && sign != '-') {
    // Built by appending: g++ 12 at -O2 warns falsely (-Wrestrict, inside
    // the standard headers) about "+" + std::string and about assigning a
    // short literal to these strings.
    std::string with_sign = "+";
    with_sign.append(settings.diff, 0, 2);
    settings.diff = std::move(with_sign);
  }
  return settings;
}

}  // namespace telclock
