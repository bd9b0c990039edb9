// What a run leaves behind to measure: modemsim's event log (the instants of
// each mark, its carriage return and the hang-up) and the program's echo of
// the time line it set the clock from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telclock::bench {

// "1797964188.008406": epoch seconds with up to nine decimals, as nanoseconds.
std::optional<int64_t> ParseEpoch(std::string_view text);
// The UTC second that "MJD DDD HHMMSS" names, as epoch seconds.
std::optional<int64_t> SecondOfFields(std::string_view fields);

struct LogEvent {
  int64_t at = 0;
  std::string kind;
  std::string payload;
};

std::vector<LogEvent> ParseLog(const std::string& text);
// The instant in a MARK or MARKCR payload ("<epoch> <MJD DDD HHMMSS>") whose
// fields are the given ones.
std::optional<int64_t> InstantOf(const std::vector<LogEvent>& log, std::string_view kind,
                                 std::string_view fields);
// The instant of the first event of the kind.
std::optional<int64_t> FirstOf(const std::vector<LogEvent>& log, std::string_view kind);
// The instant the * of the given second's time line was written (MARK).
std::optional<int64_t> MarkOfSecond(const std::vector<LogEvent>& log, int64_t second_ns);
// The last line of a text that holds any, without its line end.
std::string LastLine(const std::string& text);
// The fields "MJD DDD HHMMSS" of the last time line the program echoed (the
// one it set the clock from), found as "<16 fields> UTC *", or as an ACTS or
// European line (50 or 78 characters ending in its mark), whose MJD and UTC
// time name the MARK event of the log that carries those fields.
std::optional<std::string> LastTimeLine(const std::string& output,
                                        const std::vector<LogEvent>& log);

}  // namespace telclock::bench
