// What the simulated modem sends, as timed chunks: result codes, the time
// service's header and its time lines, and each scenario's faults.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/modemsim/scenario.h"

namespace modemsim {

// One piece of output. Its bytes go out one at a time at the line's pace,
// the first not before `not_before` (CLOCK_REALTIME nanoseconds), or all at
// once when `burst` is set.
struct Chunk {
  std::string bytes;
  int64_t not_before = 0;
  bool burst = false;
  int mark_index = -1;      // position of the `*` in bytes, or -1
  int anchor_index = -1;    // the byte written exactly at its instant: the mark's, or its CR
  std::string mark_fields;  // "MJD DDD HHMMSS" of the line the mark ends
  bool log_send = true;     // log SEND with the bytes once they are out (not for echo)
  bool vanish_after_mark = false;  // the modem disappears once the `*` is out
};

// How a time line carries its mark: "61396 356 172601 UTC *" CR LF on one
// line, or the time code alone on its line (20 characters) and then "*" CR LF,
// the form that clients which tell services apart by line length expect.
enum class LineFormat { kOneLine, kTwoLine };

std::optional<LineFormat> LineFormatByName(std::string_view name);
std::string_view LineFormatName(LineFormat format);

// Which service answers the call: the programs' own time code, the US
// institute's computer time service (ACTS) or the European telephone time
// code.
enum class ServiceKind { kDesign, kActs, kEuropean };

std::optional<ServiceKind> ServiceKindByName(std::string_view name);
std::string_view ServiceKindName(ServiceKind kind);

// What the service of a call is and what the line between it and the
// program does.
struct ServiceConfig {
  ServiceKind kind = ServiceKind::kDesign;
  // The line's one-way delay: the service's bytes reach the program this
  // much after the service sent them, and the program's reach the service
  // this much after the program sent them.
  int64_t line_delay_nanos = 0;
  // A leap second added at the end of the current month is announced.
  bool leap = false;
};

// ACTS: the advance of the on-time mark at the start of a call, and how long
// the service keeps a call.
inline constexpr int64_t kActsStartAdvanceNanos = 45'000'000;
inline constexpr int64_t kActsCallNanos = 40'000'000'000;

// The time service of one call. Real and simulated time differ by a constant:
// simulated = real + offset.
class TimeService {
 public:
  TimeService(Scenario scenario, int64_t offset_nanos, int64_t interval_nanos,
              LineFormat format = LineFormat::kOneLine, ServiceConfig config = {});

  ServiceKind kind() const { return config_.kind; }

  // What follows the CONNECT result: the scenario's burst or long line, then
  // the header; the first byte not before `free_at`.
  std::vector<Chunk> AfterConnect(int64_t free_at) const;

  // The next time line, and before it whatever the scenario puts between
  // lines, for a line that is free from `free_at`. The line is the one of the
  // first simulated second whose mark can still be sent on time: its `*` (or,
  // without marks, its CR) is due exactly at that second.
  std::vector<Chunk> NextLine(int64_t free_at);

  // What the scenario sends right after the device is opened.
  std::vector<Chunk> AfterOpen(int64_t opened_at) const;

  // The simulated second of the earliest line with its anchor `anchor_index`
  // characters into it whose first character is due at or after `free_at`,
  // for an anchor due `shift_nanos` after the start of its second.
  static int64_t FirstFeasibleSecond(int64_t free_at, int64_t offset_nanos,
                                     int64_t interval_nanos, int anchor_index,
                                     int64_t shift_nanos = 0);

  // The line of simulated second `second`: "61396 356 172601 UTC *\r\n", or
  // "61396 356 172601 UTC\r\n*\r\n" in the two-line form (without the mark
  // when the scenario sends none), and the index of its anchor: the byte
  // written at the instant the line's second is marked: the `*`, the CR of a
  // line without it, and in the European code the CR after its mark. ACTS's
  // and the European code's lines are their own forms ("61408 27-01-03
  // 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r\n", 78 characters and CR LF).
  std::string LineOf(int64_t second, int* anchor_index) const;

  // ACTS: the on-time mark of a line went out at the real instant `at` (as
  // the program receives it).
  void MarkSent(int64_t at);
  // A byte from the program while the call is up, received at the real
  // instant `at`. For ACTS an echoed mark: its round trip is measured and
  // half of it becomes the advance, and the marks become `#`. Returns the
  // log's words for a measurement, or nothing.
  std::optional<std::string> Received(char byte, int64_t at);

  // ACTS's advance now, and whether an echo has calibrated it.
  int64_t advance_nanos() const { return advance_nanos_; }
  bool calibrated() const { return calibrated_; }

 private:
  std::string Gap(bool before_first_line);

  std::string ActsLine(int64_t second) const;
  std::string EuropeanLine(int64_t second) const;
  // The real instant the anchor of simulated second `second` is due.
  int64_t AnchorDue(int64_t second) const;

  Scenario scenario_;
  LineFormat format_;
  ServiceConfig config_;
  int64_t advance_nanos_ = 0;
  bool calibrated_ = false;
  std::optional<int64_t> mark_sent_at_;  // the last ACTS mark not yet echoed
  int64_t offset_nanos_;
  int64_t interval_nanos_;
  bool first_line_ = true;
  int lines_ = 0;  // time lines made so far
  std::minstd_rand noise_;
};

// The header lines of the service, without the scenario's faults.
std::string ServiceHeader(ServiceKind kind = ServiceKind::kDesign);

// The continental US daylight-saving code of ACTS for a UTC day: 00 standard
// time, 50 summer time, 99 to 51 counting down the days to summer time (51
// on the day of the change), 49 to 01 counting down to standard time.
int UsDaylightCode(int64_t epoch_seconds);

// The local time of the European code's zone (central European time, summer
// time from 01:00 UTC on the last Sunday of March to 01:00 UTC on the last
// Sunday of October) for a UTC epoch second: the local epoch second, whether
// it is summer time, and the next change as local month, day and hour.
struct EuropeanLocal {
  int64_t local_seconds;
  bool summer;
  int change_month, change_day, change_hour;
  char hour_mark;  // ':' , or 'A'/'B' in the first or second 02:00 hour when summer time ends
};
EuropeanLocal EuropeanLocalTime(int64_t epoch_seconds);

}  // namespace modemsim
