#include "app/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telclock {

namespace {

RunReport g_report;

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kMsPerSecond = 1'000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

void AppendTwoDigits(std::string& out, int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// What came from outside (a time line, a modem's words, a path) goes on the
// line as printable ASCII only.
void AppendPlain(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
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

// The time line as the service sent it: what followed the first mark, up to
// the next mark or line end, without blanks around it.
std::string_view TimeLineText(std::string_view text) {
  text = text.substr(0, text.find('*'));
  const std::size_t start = text.find_first_not_of(" \r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  text = text.substr(0, text.find_first_of("\r\n"));
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

}  // namespace

RunReport& Report() { return g_report; }

void ResetReport() { g_report = RunReport{}; }

void ReportOutcome(std::string_view outcome) { g_report.outcome = outcome; }

void ReportDevice(std::string_view path) { g_report.device = path; }

void ReportCause(std::string_view cause) {
  g_report.cause = cause;
  g_report.cause_errno = 0;
}

void ReportDeviceRefusal(std::string_view path, int errno_value) {
  ReportCause(DeviceReason(path, errno_value));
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
  const uint64_t magnitude_ns =
      slow ? static_cast<uint64_t>(step_ns) : 0 - static_cast<uint64_t>(step_ns);
  const auto ms = static_cast<int64_t>((magnitude_ns + kNsPerMs / 2) / kNsPerMs);
  if (ms == 0) return "right to the millisecond";

  std::string words;
  int64_t rest = ms;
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
  const int64_t thousandths = rest % kMsPerSecond;
  words += '.';
  words += static_cast<char>('0' + thousandths / 100);
  AppendTwoDigits(words, thousandths % 100);
  if (ms < kMsPerMinute) words += " s";
  words += slow ? " slow" : " fast";
  return words;
}

std::string ReportLine(std::string_view program, const RunReport& report, int status) {
  std::string line;
  AppendPlain(line, program);
  line += ": ";
  std::string_view device = report.device;
  if (status == 0 && report.clock_set) {
    line += "clock set, it was ";
    line += StepWords(report.step_ns);
    const std::string_view time_line = TimeLineText(report.time_line);
    if (!time_line.empty() || !device.empty()) {
      line += " (";
      if (!time_line.empty()) {
        line += "time line \"";
        AppendPlain(line, time_line);
        line += '"';
        if (!device.empty()) line += ", ";
      }
      AppendPlain(line, device);
      line += ')';
    }
    AppendNote(line, report.note);
    return line;
  }

  if (report.outcome.empty()) {
    line += "ended with status ";
    line += std::to_string(status);
  } else {
    AppendPlain(line, report.outcome);
  }
  if (!report.cause.empty()) {
    line += ": ";
    AppendPlain(line, report.cause);
    if (report.cause.find(device) != std::string::npos) device = {};
  }
  if (report.clock_set) {
    line += "; the clock was set, it was ";
    line += StepWords(report.step_ns);
  }
  if (!device.empty()) {
    line += " (";
    AppendPlain(line, device);
    line += ')';
  }
  AppendNote(line, report.note);
  return line;
}

}  // namespace telclock
