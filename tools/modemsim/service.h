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

// The time service of one call. Real and simulated time differ by a constant:
// simulated = real + offset.
class TimeService {
 public:
  TimeService(Scenario scenario, int64_t offset_nanos, int64_t interval_nanos,
              LineFormat format = LineFormat::kOneLine);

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
  // characters into it whose first character is due at or after `free_at`.
  static int64_t FirstFeasibleSecond(int64_t free_at, int64_t offset_nanos,
                                     int64_t interval_nanos, int anchor_index);

  // The line of simulated second `second`: "61396 356 172601 UTC *\r\n", or
  // "61396 356 172601 UTC\r\n*\r\n" in the two-line form (without the mark
  // when the scenario sends none), and the index of its anchor: the `*`, or
  // the CR of a line without it.
  std::string LineOf(int64_t second, int* anchor_index) const;

 private:
  std::string Gap(bool before_first_line);

  Scenario scenario_;
  LineFormat format_;
  int64_t offset_nanos_;
  int64_t interval_nanos_;
  bool first_line_ = true;
  int lines_ = 0;  // time lines made so far
  std::minstd_rand noise_;
};

// The header lines of the service, without the scenario's faults.
std::string ServiceHeader();

}  // namespace modemsim
