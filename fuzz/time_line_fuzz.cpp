// The time service's line read by its form (ReadServiceLine, by its shape or
// as the form the flags name) and through SetClockFromTimeLine, with the run's
// LocalClock over a clock that the target moves, at the difference +0, and an error trap
// that ends the run as the programs' trap does.
//
// Input (read by FuzzedDataProvider): the /D value as typed, then the time
// line; from the end: which program, the clock's start and step, whether
// the clock refuses to be set, and the form named (none, or one of three).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/local_clock.h"
#include "app/report.h"
#include "app/service_line.h"
#include "app/settings.h"
#include "app/timecode.h"
#include "fuzz/fuzz_support.h"
#include "testing/fake_transport.h"
#include "testing/manual_time_source.h"

namespace telclock::fuzz {
namespace {

int Year(const std::string& date_text) { return std::atoi(date_text.substr(6).c_str()); }

// The date of a Modified Julian Day, read from the C library's calendar.
std::string MjdDate(int64_t mjd) {
  std::tm tm{};
  tm.tm_year = 1858 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = static_cast<int>(17 + mjd);
  tm.tm_hour = 12;
  const time_t t = timegm(&tm);
  gmtime_r(&t, &tm);
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return text;
}

// The date and hour that a time line gives, worked out another way: the day
// number in columns 1-5 and the UTC hour from column 11, both rounded, the
// hour difference applied and a day carried over either way.
void ExpectedDateAndHour(std::string_view line, const std::string& diff, std::string& date,
                         int& hour) {
  const double mjd = std::nearbyint(TextToNumber(line.substr(0, 5)));
  const std::string_view utc = line.size() > 10 ? line.substr(10, 6) : std::string_view{};
  const double utc_hour = std::nearbyint(TextToNumber(utc.substr(0, 2)));
  const double difference = std::nearbyint(TextToNumber(std::string_view(diff).substr(1)));
  const double local = utc_hour + (diff.front() == '-' ? -difference : difference);
  const int carry = local < 0 ? -1 : local > 23 ? 1 : 0;
  date = MjdDate(static_cast<int64_t>(mjd) + carry);
  hour = static_cast<int>(local) - 24 * carry;
}

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;
  FuzzedDataProvider in(data, size);
  ResetReport();  // every input is a run of its own, its report included

  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const Deliverable& deliverable = (flags & 1) != 0 ? kTelclock : kTelclkfd;
  const int refusal = (flags >> 1) & 3;
  const Start start = ClockStart(in, flags >> 3);
  const int named = (flags >> 5) & 3;
  const std::optional<LineForm> forced =
      named == 0 ? std::nullopt
                 : std::optional<LineForm>(named == 1   ? LineForm::kDesign
                                           : named == 2 ? LineForm::kActs
                                                        : LineForm::kEuropean);
  // The test clock steps at every reading; it stands still near the ends of
  // the range, where it would step past them.
  const int64_t step = start.plain ? in.ConsumeIntegralInRange<int64_t>(0, 2'000'000'000) : 0;
  const std::string diff_value = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 4));
  const std::string time_line = in.ConsumeRemainingBytesAsString();

  // The settings as the command line gives them.
  const std::string arg = "/D" + diff_value;
  const char* argv[] = {"telclkfd", arg.c_str(), nullptr};
  Console scratch;
  const Settings settings = ReadSettings(CommandTail(2, argv), kTelclkfd, scratch);

  testing::ManualTimeSource source(start.ns);
  source.SetStep(step);
  const int16_t refused_with = refusal == 2 ? err::kPermissionDenied
                               : refusal == 3 ? err::kPathFileAccess
                                              : 0;
  if (refused_with != 0) source.RefuseSetsWith(refused_with);
  LocalClock clock(source);
  Console console;
  testing::FakeTransport transport;
  EndingTrap trap;

  // A line of another form, or a garbled one of ACTS's or the European
  // code's shape, is refused before anything is touched.
  const ServiceLine service = ReadServiceLine(time_line, forced);
  if (service.refusal) {
    FUZZ_CHECK(service.time_code.empty());
    FUZZ_CHECK(service.form != LineForm::kDesign || service.mark == '#');
    FUZZ_CHECK(source.sets() == 0);
    return 0;
  }
  // The programs' own form goes on as it came; the others as the time code
  // of their UTC second.
  if (service.form == LineForm::kDesign) {
    FUZZ_CHECK(service.time_code == time_line);
  } else {
    FUZZ_CHECK(service.time_code.size() == 20 && service.time_code.ends_with(" UTC"));
  }

  bool ended = false;
  try {
    SetClockFromTimeLine(service.time_code, settings, deliverable, clock, console, transport);
  } catch (const RunEnded& end) {
    ended = true;
    FUZZ_CHECK(trap.code().has_value() && end.status == *trap.code());
  }

  if (deliverable.closes_before_clock) {
    FUZZ_CHECK(!transport.calls().empty() && transport.calls().front() == "Close");
  } else {
    FUZZ_CHECK(transport.calls().empty());
  }

  if (!ended) {
    // Time and date both set, in one step, to a date the clock takes.
    FUZZ_CHECK(refused_with == 0);
    FUZZ_CHECK(source.sets() == 1);
    source.SetStep(0);
    const std::string date = clock.DateText();
    const int year = Year(date);
    FUZZ_CHECK(year >= 1980 && year <= 2099);
    if (step == 0) {
      // A clock that stood still reads what was set.
      std::string expected_date;
      int expected_hour = 0;
      ExpectedDateAndHour(service.time_code, settings.diff, expected_date, expected_hour);
      FUZZ_CHECK(date == expected_date);
      FUZZ_CHECK(std::atoi(clock.TimeText().c_str()) == expected_hour);
    }
    return 0;
  }
  const int16_t code = *trap.code();
  if (code == err::kOverflow) {
    // A number too large ends the run before the clock is touched.
    FUZZ_CHECK(source.sets() == 0);
  } else if (code == err::kIllegalFunctionCall) {
    // The time refused (nothing set), or the date after the time was set.
    FUZZ_CHECK(source.sets() <= 1);
  } else {
    // The clock's own refusal, of the first setting, with nothing changed.
    FUZZ_CHECK(refused_with != 0 && code == refused_with);
    FUZZ_CHECK(source.sets() == 0);
  }
  return 0;
}
