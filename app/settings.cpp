#include "app/settings.h"

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/report.h"

namespace telclock {

LeadingOption ReadLeadingOption(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return LeadingOption::kNone;
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") return LeadingOption::kHelp;
  if (first == "--version" || first == "-V") return LeadingOption::kVersion;
  if (first.starts_with("--")) return LeadingOption::kUnknown;
  return LeadingOption::kNone;
}

std::string CommandTail(int argc, const char* const* argv) {
  if (ReadLeadingOption(argc, argv) == LeadingOption::kHelp) return "?";

  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    if (argv[i] != nullptr) joined += argv[i];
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
  if (settings.diff.empty()) settings.diff = "0";

  if (deliverable.checks_port && settings.port != "1" && settings.port != "2") {
    console.SetColor(color::kLightRed);
    console.Write("Illegal COM port: ");
    console.WriteLine(settings.port);
    ReportOutcome("illegal COM port");
    ReportCause("/C" + settings.port + ": COM1 and COM2 only");
    EndRun(exit_status::kCommandLine);
  }

  // The difference always carries its sign; an unsigned one keeps two digits.
  const char sign = settings.diff.front();
  if (sign != '+' && sign != '-') settings.diff = "+" + settings.diff.substr(0, 2);
  return settings;
}

}  // namespace telclock
