/*
 * Turns log text and echoed program output into nanosecond instants and 16-character field
 * strings. ParseLog keeps the events in file order, and InstantOf, FirstOf and MarkOfSecond scan
 * them from the front, so the earliest match wins. LastTimeLine works the other way: a later line
 * replaces an earlier one. It needs the parsed log as well as the echo, and the string it returns
 * can serve as the key for InstantOf. No state is kept between calls; malformed input ends in
 * nullopt or a skipped line.
 */
#include "bench/records.h"

#include <algorithm>
#include <sstream>

#include "bench/common.h"

namespace telclock::bench {

namespace {

// MJD of 1 January 1970.
constexpr int64_t kMjdOfEpoch = 40'587;

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<int64_t> ParseEpoch(std::string_view text) {
  const size_t dot = text.find('.');
  const std::optional<int64_t> whole = ParseInteger(text.substr(0, dot));
  if (!whole) return std::nullopt;
  int64_t ns = *whole * kNsPerSecond;
  if (dot == std::string_view::npos) return ns;
  std::string_view decimals = text.substr(dot + 1);
  // "5." and a tenth decimal are both refused, so the scaling below always ends at nine digits.
  if (decimals.empty() || decimals.size() > 9) return std::nullopt;
  int64_t fraction = 0;
  for (char c : decimals) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction = fraction * 10 + (c - '0');
  }
  // Pads to nanoseconds: "008406" is read as 8406 and multiplied by 10 three times, giving
  // 8,406,000.
  for (size_t i = decimals.size(); i < 9; ++i) fraction *= 10;
  return ns + fraction;
}

std::optional<int64_t> SecondOfFields(std::string_view fields) {
  if (fields.size() != 16 || fields[5] != ' ' || fields[9] != ' ') return std::nullopt;
  const std::string_view mjd = fields.substr(0, 5);
  const std::string_view hms = fields.substr(10, 6);
  // The digit arithmetic and the unchecked dereference of ParseInteger below rely on this test.
  // The day of the year is only checked for digits, not against the MJD, and the time has no range
  // check: 235960 equals 000000 of the next day.
  if (!IsDigits(mjd) || !IsDigits(fields.substr(6, 3)) || !IsDigits(hms)) return std::nullopt;
  const int64_t hours = (hms[0] - '0') * 10 + (hms[1] - '0');
  const int64_t minutes = (hms[2] - '0') * 10 + (hms[3] - '0');
  const int64_t seconds = (hms[4] - '0') * 10 + (hms[5] - '0');
  // "61408 003 113802" is 61408 - 40587 = 20821 days plus 41,882 s.
  return (*ParseInteger(mjd) - kMjdOfEpoch) * kSecondsPerDay + hours * 3600 + minutes * 60 + seconds;
}

std::vector<LogEvent> ParseLog(const std::string& text) {
  std::vector<LogEvent> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::optional<int64_t> at = ParseEpoch(std::string_view(line).substr(0, first));
    if (!at) continue;
    const size_t second = line.find(' ', first + 1);
    LogEvent e;
    e.at = *at;
    // The kind ends at the second blank or the line's end; the payload keeps its own blanks, which
    // the searches below split again.
    e.kind = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) e.payload = line.substr(second + 1);
    events.push_back(std::move(e));
  }
  return events;
}

std::optional<int64_t> InstantOf(const std::vector<LogEvent>& log, std::string_view kind,
                                 std::string_view fields) {
  for (const LogEvent& e : log) {
    if (e.kind != kind) continue;
    const size_t blank = e.payload.find(' ');
    if (blank == std::string::npos || std::string_view(e.payload).substr(blank + 1) != fields) continue;
    // The instant comes from the payload, not from the event's own `at`. If it does not parse, the
    // search ends here with nullopt.
    return ParseEpoch(std::string_view(e.payload).substr(0, blank));
  }
  return std::nullopt;
}

std::optional<int64_t> FirstOf(const std::vector<LogEvent>& log, std::string_view kind) {
  for (const LogEvent& e : log) {
    if (e.kind == kind) return e.at;
  }
  return std::nullopt;
}

std::optional<int64_t> MarkOfSecond(const std::vector<LogEvent>& log, int64_t second_ns) {
  for (const LogEvent& e : log) {
    const size_t blank = e.payload.find(' ');
    if (e.kind != "MARK" || blank == std::string::npos) continue;
    const std::optional<int64_t> second = SecondOfFields(std::string_view(e.payload).substr(blank + 1));
    // Compares numbers rather than text, so second_ns must be a whole second to match.
    if (second && *second * kNsPerSecond == second_ns) {
      return ParseEpoch(std::string_view(e.payload).substr(0, blank));
    }
  }
  return std::nullopt;
}

std::string LastLine(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // Trailing newlines are gone by now, so this one precedes the last line that holds text.
  const size_t start = rest.rfind('\n');
  return std::string(start == std::string_view::npos ? rest : rest.substr(start + 1));
}

namespace {

// The MARK event's fields with this MJD and HHMMSS.
std::optional<std::string> LoggedFields(const std::vector<LogEvent>& log, std::string_view mjd,
                                        std::string_view hhmmss) {
  for (const LogEvent& e : log) {
    if (e.kind != "MARK") continue;
    const size_t blank = e.payload.find(' ');
    if (blank == std::string::npos) continue;
    const std::string fields = e.payload.substr(blank + 1);
    // The time starts at index 10, after the MJD, the day of the year and two blanks. The caller
    // gets the log's own string, day of the year included.
    if (fields.size() == 16 && fields.substr(0, 5) == mjd && fields.substr(10) == hhmmss) {
      return fields;
    }
  }
  return std::nullopt;
}

bool EndsInMark(std::string_view line) { return line.ends_with(" *") || line.ends_with(" #"); }

}  // namespace

std::optional<std::string> LastTimeLine(const std::string& output,
                                        const std::vector<LogEvent>& log) {
  std::optional<std::string> found;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // "61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *"
    if (line.size() >= 50 && EndsInMark(line) &&
        std::string_view(line).substr(line.size() - 11, 9) == "UTC(NIST)") {
      // Counted from the line's end, so text echoed ahead of the time line does not shift the
      // columns. The example above yields "091656".
      const std::string_view acts = std::string_view(line).substr(line.size() - 50);
      const std::string hhmmss = std::string(acts.substr(15, 2)) + std::string(acts.substr(18, 2)) +
                                 std::string(acts.substr(21, 2));
      // Without a matching MARK, the line found earlier stands.
      if (std::optional<std::string> f = LoggedFields(log, acts.substr(0, 5), hhmmss)) found = f;
      continue;
    }
    // The European code: the UTC hour and minute in columns 46-49, the MJD
    // in 50-54 and the second in 18-19; its 14 blanks before the mark are
    // the echo's too.
    const size_t mark = line.find_last_of("*#");
    // The mark must be the last character, with at least 77 before it.
    if (mark != std::string::npos && mark >= 77 && line.size() == mark + 1) {
      const std::string_view european = std::string_view(line).substr(mark - 77);
      if (IsDigits(european.substr(45, 9)) && IsDigits(european.substr(17, 2))) {
        const std::string hhmmss = std::string(european.substr(45, 4)) +
                                   std::string(european.substr(17, 2));
        if (std::optional<std::string> f = LoggedFields(log, european.substr(49, 5), hhmmss)) {
          found = f;
        }
        continue;
      }
    }
    const size_t end = line.find(" UTC *");
    // Fewer than 16 characters before the match would make end - 16 wrap around.
    if (end == std::string::npos || end < 16) continue;
    std::string fields = line.substr(end - 16, 16);
    // This form already holds all the fields, so they are only validated, not looked up in the
    // log.
    if (SecondOfFields(fields)) found = fields;
  }
  return found;
}

}  // namespace telclock::bench
