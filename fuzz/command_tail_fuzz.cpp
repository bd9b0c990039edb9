// The command line: arguments through CommandTail and into the
// Settings of both programs, on a console model without a terminal.
//
// Input: the arguments after the program's name, separated by NUL bytes (an
// argument cannot hold one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/settings.h"
#include "fuzz/fuzz_support.h"

namespace telclock::fuzz {
namespace {

bool HoldsValueEnd(std::string_view value) {
  return value.find_first_of(" /") != std::string_view::npos;
}

void CheckSettings(std::string_view tail, const Deliverable& deliverable) {
  Console console;
  Settings settings;
  try {
    settings = ReadSettings(tail, deliverable, console);
  } catch (const RunEnded& end) {
    // Only telclock refuses, a port other than 1 or 2, and says which.
    FUZZ_CHECK(deliverable.checks_port);
    FUZZ_CHECK(end.status == exit_status::kCommandLine);
    const std::string port = GetSwitch(tail, "/C").substr(0, 1);
    FUZZ_CHECK(!port.empty() && port != "1" && port != "2");
    // A control character in it is not shown.
    const bool shown = static_cast<unsigned char>(port[0]) >= 32;
    FUZZ_CHECK(console.RowText(1).starts_with("Illegal COM port: " + (shown ? port : " ")));
    return;
  }
  FUZZ_CHECK(settings.port.size() == 1);
  FUZZ_CHECK(!settings.number.empty());
  FUZZ_CHECK(settings.diff.size() >= 1 && settings.diff.size() <= 3);
  FUZZ_CHECK(settings.diff.front() == '+' || settings.diff.front() == '-');
  FUZZ_CHECK(!HoldsValueEnd(settings.port) && !HoldsValueEnd(settings.number) &&
             !HoldsValueEnd(settings.diff));
  if (deliverable.checks_port) FUZZ_CHECK(settings.port == "1" || settings.port == "2");
  const std::string number = GetSwitch(tail, "/N");
  FUZZ_CHECK(settings.number == (number.empty() ? std::string(DefaultNumber()) : number));
  // Nothing was written: only the complaint writes.
  FUZZ_CHECK(console.Row() == 1 && console.Column() == 1);
}

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;

  std::vector<std::string> args{"telclock"};
  args.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  // Every argument with a leading "-" is an option: none reaches the words,
  // the others all do, in their order, until the first that decides the run.
  const CommandLine line = ReadCommandLine(argc, argv.data());
  for (const std::string& word : line.words) FUZZ_CHECK(word.empty() || word.front() != '-');
  bool dashed = false;
  for (size_t i = 1; i < args.size(); ++i) dashed = dashed || args[i].starts_with('-');
  if (!dashed) FUZZ_CHECK(line.request == CommandLine::Request::kRun && line.words.size() == args.size() - 1);
  // The complaint is one line of printable ASCII, whatever the argument held.
  FUZZ_CHECK((line.request == CommandLine::Request::kError) == !line.error.empty());
  for (const char c : line.error) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
  FUZZ_CHECK(line.options.delay_ns >= 0 && line.options.delay_ns <= kMostDelayNs);
  FUZZ_CHECK(line.options.samples >= 1 && line.options.samples <= kMostSamples);
  FUZZ_CHECK(line.options.shm_unit >= -1 && line.options.shm_unit <= kMostShmUnit);
  FUZZ_CHECK(line.options.init_commands.size() <= kMostInitLength);
  for (const char c : line.options.init_commands) FUZZ_CHECK(c >= 0x20 && c < 0x7F);

  const std::string tail = CommandTail(argc, argv.data());
  FUZZ_CHECK(tail.find_first_of(std::string_view("\r\0", 2)) == std::string::npos);
  FUZZ_CHECK(tail.empty() || tail.front() != ' ');
  for (const char c : tail) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));

  CheckSettings(tail, kTelclock);
  CheckSettings(tail, kTelclkfd);
  return 0;
}
