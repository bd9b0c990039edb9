/*
 * Collects the facts of a run in one shared record and turns such a record into a single line of
 * plain text. The noting functions write to that record as things happen, in whatever order they
 * come; some replace the earlier value, and notes pile up. ReportLine reads just the record and
 * status it is given, picks one of three sentence shapes, and builds it from the helpers for
 * steps, times, delays and marks. Text from outside stays raw in the record and is escaped while
 * the line is built, so comparisons between fields see the original bytes.
 */
#include "app/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace telclock {

namespace {

RunReport g_report;

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kMsPerSecond = 1'000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

// Right for 0 to 99 alone, as each digit is an offset from '0'; 7 gives "07". Callers reduce their
// value by division or remainder first.
void AppendTwoDigits(std::string& out, int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// What came from outside (a time line, a modem's words, a path) goes on the
// line as printable ASCII only.
void AppendPlain(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative and would index before kHex once
    // shifted. As unsigned it gives E and 9, so "\xE9".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

void AppendNote(std::string& out, std::string_view note) {
  if (note.empty()) return;
  out += "; ";
  AppendPlain(out, note);
}

// The time line as the conversion read it: from its first column, whatever
// that holds (a carriage return or noise before the time code included), up
// to the mark that ended it, without the blanks before that mark. The mark
// is the first `*`, or the `#` that ends a line of the services that send
// one.
std::string_view TimeLineText(std::string_view text) {
  // A star wins wherever it stands, so "#\r" is looked at only in a text without one.
  const std::size_t star = text.find('*');
  if (star != std::string_view::npos) {
    text = text.substr(0, star);
  } else if (text.ends_with("#\r")) {
    text.remove_suffix(2);
  }
  // Blanks means spaces here; a tab or carriage return at the end stays. A text of nothing but
  // spaces comes back empty, which leaves the time line out of the report.
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// A text between double quotes that a script can take apart again: `"` as
// \" and `\` as \\, and what is not printable ASCII as \xHH.
std::string QuotedText(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // AppendPlain passes a backslash through unchanged, so it is doubled here. That keeps a
    // literal \x41 in the input, written \\x41, apart from an escaped byte.
    if (c == '"' || c == '\\') quoted += '\\';
    AppendPlain(quoted, std::string_view(&c, 1));
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string PlainText(std::string_view text) {
  std::string plain;
  AppendPlain(plain, text);
  return plain;
}

RunReport& Report() { return g_report; }

// Assigns into the same object, so a reference got from Report() stays good, while views into its
// strings do not.
void ResetReport() { g_report = RunReport{}; }

void ReportOutcome(std::string_view outcome) { g_report.outcome = outcome; }

void ReportDevice(std::string_view path) { g_report.device = path; }

void ReportNote(std::string_view note) {
  if (!g_report.note.empty()) g_report.note += "; ";
  g_report.note += note;
}

void ReportDeviceVanished() {
  if (g_report.outcome.empty() && g_report.time_line.empty()) g_report.device_vanished = true;
}

void ReportMidnightWrap(float seconds) { g_report.midnight_wrap_seconds = seconds; }

// Clears the errno along with the old cause, so a number from an earlier refusal never stands
// beside words it does not belong to.
void ReportCause(std::string_view cause) {
  g_report.cause = cause;
  g_report.cause_errno = 0;
}

void ReportDeviceRefusal(std::string_view path, int errno_value) {
  ReportCause(DeviceReason(path, errno_value));
  // Must follow ReportCause, which has just set the errno to 0.
  g_report.cause_errno = errno_value;
}

std::string DeviceReason(std::string_view path, int errno_value) {
  std::string reason(path);
  reason += ": ";
  reason += std::strerror(errno_value);
  return reason;
}

std::string StepWords(int64_t step_ns) {
  // Rounded to the nearest millisecond, away from zero at the half.
  const bool slow = step_ns > 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
  // positive counterpart does not fit the signed type.
  const uint64_t magnitude_ns =
      slow ? static_cast<uint64_t>(step_ns) : 0 - static_cast<uint64_t>(step_ns);
  const auto ms = static_cast<int64_t>((magnitude_ns + kNsPerMs / 2) / kNsPerMs);
  if (ms == 0) return "right to the millisecond";

  std::string words;
  int64_t rest = ms;
  // The choice is made on the rounded value, so 59.9996 s reads "0:01:00.000" and not "60.000 s".
  // For 11,861,992 ms the other branch takes off 3 hours (1,061,992 left) and 17 minutes (41,992
  // left), then writes 41 seconds: "3:17:41.992".
  if (rest < kMsPerMinute) {
    words += std::to_string(rest / kMsPerSecond);
  } else {
    if (const int64_t days = rest / kMsPerDay; days > 0) {
      words += std::to_string(days);
      words += days == 1 ? " day " : " days ";
      rest %= kMsPerDay;
    }
    words += std::to_string(rest / kMsPerHour);
    rest %= kMsPerHour;
    words += ':';
    AppendTwoDigits(words, rest / kMsPerMinute);
    rest %= kMsPerMinute;
    words += ':';
    AppendTwoDigits(words, rest / kMsPerSecond);
  }
  // Both branches leave the milliseconds below a whole second in the remainder, so one tail serves
  // them: 8 becomes ".008".
  const int64_t thousandths = rest % kMsPerSecond;
  words += '.';
  words += static_cast<char>('0' + thousandths / 100);
  AppendTwoDigits(words, thousandths % 100);
  if (ms < kMsPerMinute) words += " s";
  words += slow ? " slow" : " fast";
  return words;
}

std::string StepSeconds(int64_t step_ns, bool micro) {
  const int64_t unit = micro ? kNsPerMs / 1'000 : kNsPerMs;
  const int64_t per_second = micro ? 1'000'000 : 1'000;
  const bool negative = step_ns < 0;
  const uint64_t magnitude_ns =
      negative ? 0 - static_cast<uint64_t>(step_ns) : static_cast<uint64_t>(step_ns);
  // Rounded to the nearest unit, away from zero at the half.
  const uint64_t units = (magnitude_ns + static_cast<uint64_t>(unit) / 2) / static_cast<uint64_t>(unit);
  // A step that rounds to nothing gets a plus: -400 ns in microseconds is "+0.000000", while -600
  // ns is "-0.000001".
  const bool zero = units == 0;
  std::string text(negative && !zero ? "-" : "+");
  text += std::to_string(units / static_cast<uint64_t>(per_second));
  text += '.';
  std::string fraction = std::to_string(units % static_cast<uint64_t>(per_second));
  // The remainder is below per_second, so it has at most 3 or 6 digits and the pad count cannot
  // wrap. A remainder of 8 ms gets two zeros: "008".
  text.append((micro ? 6 : 3) - fraction.size(), '0');
  text += fraction;
  return text;
}

std::string UtcText(int64_t utc_ns, bool iso, bool micro) {
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  int64_t seconds = utc_ns / kNsPerSecond;
  int64_t rest_ns = utc_ns % kNsPerSecond;
  // Division truncates toward zero, so a time before 1970 is moved down to the second it lies in:
  // -1 ns becomes second -1 with 999,999,999 ns, which is 23:59:59 and not midnight.
  if (rest_ns < 0) {
    rest_ns += kNsPerSecond;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1, fields.tm_mday,
                iso ? 'T' : ' ', fields.tm_hour, fields.tm_min, fields.tm_sec);
  std::string utc = text;
  if (micro) {
    // Cut to the microsecond, not rounded, so the fraction can never reach a full second and need
    // a carry into the fields already written.
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(rest_ns / 1'000));
    utc += text;
  }
  if (iso) utc += 'Z';
  return utc;
}

bool NamesStream(std::string_view journal_stream, uint64_t device, uint64_t inode) {
  // Both numbers in decimal, nothing else; an overlong number names nothing.
  const auto read = [&journal_stream](uint64_t& value) {
    std::size_t i = 0;
    value = 0;
    for (; i < journal_stream.size() && journal_stream[i] >= '0' && journal_stream[i] <= '9'; ++i) {
      // A 20th digit is refused: the largest 19-digit number still fits uint64_t, so the sum below
      // cannot overflow.
      if (i == 19) return false;
      value = value * 10 + static_cast<uint64_t>(journal_stream[i] - '0');
    }
    journal_stream.remove_prefix(i);
    return i > 0;
  };
  uint64_t named_device = 0;
  uint64_t named_inode = 0;
  if (!read(named_device) || journal_stream.empty() || journal_stream.front() != ':') return false;
  journal_stream.remove_prefix(1);
  if (!read(named_inode) || !journal_stream.empty()) return false;
  return named_device == device && named_inode == inode;
}

namespace {

// "2026-12-26 03:15:42 UTC, it was 3:17:41.992 slow, step +11861.992 s"
void AppendSetting(std::string& line, const RunReport& report) {
  line += UtcText(report.set_utc_ns, false, report.exact);
  line += " UTC, it was ";
  line += StepWords(report.step_ns);
  line += ", step ";
  line += StepSeconds(report.step_ns, report.exact);
  line += " s";
}

// "delay 2.5 ms": the milliseconds with no trailing zeros of their decimals.
std::string DelayText(int64_t delay_ns) {
  std::string text = std::to_string(delay_ns / kNsPerMs);
  const int64_t micro = (delay_ns % kNsPerMs) / 1'000;
  if (micro != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(micro));
    std::string_view digits = fraction;
    // At least one digit is not zero here, so the cut never reaches the point: 2,500,000 ns gives
    // ".500", then ".5". What lies below a microsecond is dropped.
    text += digits.substr(0, digits.find_last_not_of('0') + 1);
  }
  return "delay " + text + " ms";
}

// " (<part>, <part>)" of the parts that are not empty, or nothing.
void AppendBracket(std::string& line, std::initializer_list<std::string> parts) {
  bool first = true;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    line += first ? " (" : ", ";
    line += part;
    first = false;
  }
  if (!first) line += ')';
}

std::string TimeLinePart(const RunReport& report) {
  const std::string_view time_line = TimeLineText(report.time_line);
  if (time_line.empty()) return {};
  return "time line " + QuotedText(time_line);
}

// "1st", "2nd", "3rd", "4th", ... "11th", "12th", "13th", "21st".
std::string Ordinal(int n) {
  // The teens are tested before the last digit, so 111 gives "111th" and 121 gives "121st".
  const int tens = n % 100;
  const int ones = n % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : ones == 1                ? "st"
                       : ones == 2                ? "nd"
                       : ones == 3                ? "rd"
                                                  : "th";
  return std::to_string(n) + suffix;
}

// "; 10 marks, 1 dropped, spread 0.412 ms, the 4th chosen (tightest
// bracket)", for a call of more than one mark.
void AppendMarks(std::string& line, const RunReport& report) {
  // Dropped marks count too: one kept and one dropped still gets the remark.
  if (report.marks_kept + report.marks_dropped <= 1) return;
  line += "; ";
  line += std::to_string(report.marks_kept);
  line += report.marks_kept == 1 ? " mark" : " marks";
  if (report.marks_dropped > 0) {
    line += ", ";
    line += std::to_string(report.marks_dropped);
    line += " dropped";
  }
  char spread[32];
  std::snprintf(spread, sizeof spread, "%.3f", static_cast<double>(report.marks_spread_ns) / 1e6);
  line += ", spread ";
  line += spread;
  line += " ms, the ";
  line += Ordinal(report.mark_chosen);
  line += " chosen (tightest bracket)";
}

}  // namespace

std::string ReportLine(std::string_view program, const RunReport& report, int status) {
  std::string line;
  AppendPlain(line, program);
  line += ": ";
  std::string_view device = report.device;
  const std::string exact_part = report.exact ? std::string("exact mode") : std::string();
  const std::string delay_part =
      report.exact && report.delay_ns != 0 ? DelayText(report.delay_ns) : std::string();
  // A set clock comes before a query or hand-off. With a status other than 0 it falls to the last
  // shape, which still tells that the clock was set.
  if (status == 0 && report.clock_set) {
    line += "clock set to ";
    AppendSetting(line, report);
    AppendBracket(line, {exact_part, delay_part, PlainText(report.service), TimeLinePart(report),
                         PlainText(device)});
    AppendMarks(line, report);
    AppendNote(line, report.note);
    return line;
  }
  if (status == 0 && (report.queried || !report.handed_to.empty())) {
    if (report.queried) {
      line += "clock not set (query): it is ";
    } else {
      line += "clock not set, ";
      line += std::to_string(report.marks_kept);
      line += report.marks_kept == 1 ? " mark handed to " : " marks handed to ";
      AppendPlain(line, report.handed_to);
      line += ": it is ";
    }
    const std::string words = StepWords(report.offset_ns);
    line += words;
    // "right to the millisecond" does not take "of the service" after it, so the ending of the
    // words decides.
    if (words.ends_with(" slow") || words.ends_with(" fast")) line += " of the service";
    line += ", offset ";
    line += StepSeconds(report.offset_ns, report.exact);
    line += " s";
    AppendBracket(line, {exact_part, delay_part, PlainText(report.service), TimeLinePart(report),
                         PlainText(device)});
    AppendMarks(line, report);
    AppendNote(line, report.note);
    return line;
  }

  // Also reached with status 0 when the clock was neither set, queried nor handed on.
  if (report.outcome.empty()) {
    line += "ended with status ";
    line += std::to_string(status);
  } else {
    AppendPlain(line, report.outcome);
  }
  if (report.device_vanished) {
    line += ": the device vanished (it hung up)";
    if (!report.cause.empty()) line += ", then";
  }
  if (!report.cause.empty()) {
    line += report.device_vanished ? " " : ": ";
    AppendPlain(line, report.cause);
    // Compares the raw texts, before escaping. The emptied view makes the bracket skip the device,
    // so a path already in the cause is not said twice.
    if (report.cause.find(device) != std::string::npos) device = {};
  }
  if (report.midnight_wrap_seconds > 0.0f) {
    char seconds[32];
    // %g leaves out needless zeros: 60 reads "60" and 2.5 reads "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(report.midnight_wrap_seconds));
    line += ", cut short by the midnight wrap: the wait began less than ";
    line += seconds;
    line += " s before local midnight";
  }
  if (report.clock_set) {
    line += "; the clock was set to ";
    AppendSetting(line, report);
  }
  AppendBracket(line, {PlainText(report.service), TimeLinePart(report), PlainText(device)});
  AppendNote(line, report.note);
  return line;
}

}  // namespace telclock
