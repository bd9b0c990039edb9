#include "tools/modemsim/service.h"

#include <algorithm>
#include <cstdio>

#include "tools/modemsim/calendar.h"

namespace modemsim {
namespace {

int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

constexpr int64_t kFloodOpenDelayNanos = 500'000'000;

// 1024 characters in lines of 62 and CR LF, none of them a `*`.
std::string FloodText() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text;
  for (int line = 0; line < 16; ++line) {
    for (int i = 0; i < 62; ++i) text.push_back(kAlphabet[(line + i) % 62]);
    text += "\r\n";
  }
  return text;
}

// 3000 printable characters without a CR or a `*`.
std::string LongLineText() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>('A' + i % 26));
  return text;
}

// The bytes a real line can carry that a program must not show or keep: the
// bell, LF, NUL and 1Ah, and FFh with the other bytes 80h-FEh.
std::string ControlHeaderText() {
  std::string text = "\a";
  text.push_back('\0');
  text += "\x1a\xff\xff\n";
  for (int c = 0x80; c <= 0xff; ++c) text.push_back(static_cast<char>(c));
  text += "\r\n";
  return text;
}

// Day of the week of a day counted from 1 January 1970 (a Thursday): 0 for
// Sunday to 6 for Saturday.
int WeekdayOf(int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// The day (counted from 1970) of the n-th Sunday of a month, n = 1 for the
// first; the last when n is 0.
int64_t SundayOf(int year, int month, int n) {
  if (n == 0) {
    const int64_t last = DaysFromCivil(year, month, DaysInMonth(year, month));
    return last - WeekdayOf(last);
  }
  const int64_t first = DaysFromCivil(year, month, 1);
  return first + (7 - WeekdayOf(first)) % 7 + 7 * (n - 1);
}

std::string Printed(const char* format, auto... values) {
  char text[128];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

Chunk Paced(std::string bytes, int64_t not_before) {
  Chunk c;
  c.bytes = std::move(bytes);
  c.not_before = not_before;
  return c;
}

Chunk Burst(std::string bytes, int64_t not_before) {
  Chunk c = Paced(std::move(bytes), not_before);
  c.burst = true;
  return c;
}

}  // namespace

std::string ServiceHeader(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kActs:
      return "\r\nNational Institute of Standards and Technology\r\n"
             "Telephone Time Service\r\n"
             "Enter question mark \"?\" for HELP\r\n"
             "                         D  L D\r\n"
             " MJD  YR MO DA H  M  S  ST S UT1 msADV        <OTM>\r\n";
    case ServiceKind::kEuropean:
      return {};  // the lines from the start
    case ServiceKind::kDesign:
      break;
  }
  return "\r\nTIME SERVICE SIMULATOR, 1200 BIT/S\r\n"
         "MJD DDD HHMMSS UTC, ON TIME AT THE MARK\r\n"
         "\r\n";
}

std::optional<ServiceKind> ServiceKindByName(std::string_view name) {
  if (name == "design") return ServiceKind::kDesign;
  if (name == "acts") return ServiceKind::kActs;
  if (name == "european") return ServiceKind::kEuropean;
  return std::nullopt;
}

std::string_view ServiceKindName(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kActs: return "acts";
    case ServiceKind::kEuropean: return "european";
    case ServiceKind::kDesign: break;
  }
  return "design";
}

int UsDaylightCode(int64_t epoch_seconds) {
  const int64_t day = FloorDiv(epoch_seconds, kSecondsPerDay);
  const int year = CivilFromEpochSeconds(epoch_seconds).year;
  const int64_t start = SundayOf(year, 3, 2);
  const int64_t end = SundayOf(year, 11, 1);
  if (day <= start) return start - day <= 48 ? static_cast<int>(51 + start - day) : 0;
  if (day <= end) return end - day <= 48 ? static_cast<int>(1 + end - day) : 50;
  return 0;  // next March is more than 48 days away
}

EuropeanLocal EuropeanLocalTime(int64_t epoch_seconds) {
  constexpr int64_t kHour = 3600;
  const int year = CivilFromEpochSeconds(epoch_seconds).year;
  const int64_t start = SundayOf(year, 3, 0) * kSecondsPerDay + kHour;
  const int64_t end = SundayOf(year, 10, 0) * kSecondsPerDay + kHour;
  EuropeanLocal local{};
  local.summer = epoch_seconds >= start && epoch_seconds < end;
  local.local_seconds = epoch_seconds + (local.summer ? 2 : 1) * kHour;
  local.hour_mark = ':';
  if (epoch_seconds >= end - kHour && epoch_seconds < end) local.hour_mark = 'A';
  if (epoch_seconds >= end && epoch_seconds < end + kHour) local.hour_mark = 'B';
  // The change as the local clock names it: 02:00 winter time in March,
  // 03:00 summer time in October.
  int64_t next_day = SundayOf(year, 3, 0);
  local.change_hour = 2;
  if (epoch_seconds >= start && epoch_seconds < end) {
    next_day = SundayOf(year, 10, 0);
    local.change_hour = 3;
  } else if (epoch_seconds >= end) {
    next_day = SundayOf(year + 1, 3, 0);
  }
  const CivilTime change = CivilFromEpochSeconds(next_day * kSecondsPerDay);
  local.change_month = change.month;
  local.change_day = change.day;
  return local;
}

std::optional<LineFormat> LineFormatByName(std::string_view name) {
  if (name == "one-line") return LineFormat::kOneLine;
  if (name == "two-line") return LineFormat::kTwoLine;
  return std::nullopt;
}

std::string_view LineFormatName(LineFormat format) {
  return format == LineFormat::kTwoLine ? "two-line" : "one-line";
}

TimeService::TimeService(Scenario scenario, int64_t offset_nanos, int64_t interval_nanos,
                         LineFormat format, ServiceConfig config)
    : scenario_(scenario), format_(format), config_(config),
      advance_nanos_(config.kind == ServiceKind::kActs ? kActsStartAdvanceNanos : 0),
      offset_nanos_(offset_nanos), interval_nanos_(interval_nanos), noise_(1993) {}

std::vector<Chunk> TimeService::AfterConnect(int64_t free_at) const {
  std::vector<Chunk> chunks;
  if (scenario_ == Scenario::kFlood) chunks.push_back(Burst(FloodText(), free_at));
  if (scenario_ == Scenario::kLongLine) chunks.push_back(Paced(LongLineText(), free_at));
  std::string header = ServiceHeader(config_.kind);
  if (scenario_ == Scenario::kControl) {
    // Faults inside the header lines and after them.
    header = "\r\nTIME SERVICE\a SIMULATOR, 1200 BIT/S\r\n";
    header += std::string("MJD DDD HHMMSS UTC,\0 ON TIME AT\x1a THE MARK\r\n", 43);
    header += ControlHeaderText();
  }
  if (!header.empty()) chunks.push_back(Paced(header, free_at + config_.line_delay_nanos));
  return chunks;
}

std::vector<Chunk> TimeService::AfterOpen(int64_t opened_at) const {
  std::vector<Chunk> chunks;
  // Inside the program's 2 s pause after its open, not at the open itself,
  // where it could race the program's own flush of what the device held.
  if (scenario_ == Scenario::kFloodOpen) {
    chunks.push_back(Burst(FloodText(), opened_at + kFloodOpenDelayNanos));
  }
  if (scenario_ == Scenario::kChatter) {
    chunks.push_back(Paced("\r\nRING\r\n", opened_at + 200'000'000));
    chunks.push_back(Paced("\r\nRING\r\n", opened_at + 1'000'000'000));
  }
  return chunks;
}

int64_t TimeService::FirstFeasibleSecond(int64_t free_at, int64_t offset_nanos,
                                         int64_t interval_nanos, int anchor_index,
                                         int64_t shift_nanos) {
  // The anchor of second S is due at real S*1e9 - offset + shift, the first
  // character anchor_index intervals before it.
  int64_t lead = interval_nanos * anchor_index;
  return CeilDiv(free_at + lead + offset_nanos - shift_nanos, kNanosPerSecond);
}

int64_t TimeService::AnchorDue(int64_t second) const {
  return second * kNanosPerSecond - offset_nanos_ - advance_nanos_ + config_.line_delay_nanos;
}

std::string TimeService::ActsLine(int64_t second) const {
  const CivilTime t = CivilFromEpochSeconds(second);
  const double advance_ms = std::min<double>(static_cast<double>(advance_nanos_) / 1e6, 999.9);
  return Printed("%05lld %02d-%02d-%02d %02d:%02d:%02d %02d %c +.1 %05.1f UTC(NIST) %c",
                 static_cast<long long>(ModifiedJulianDate(second)), t.year % 100, t.month,
                 t.day, t.hour, t.minute, t.second, UsDaylightCode(second),
                 config_.leap ? '1' : '0', advance_ms, calibrated_ ? '#' : '*');
}

std::string TimeService::EuropeanLine(int64_t second) const {
  const CivilTime utc = CivilFromEpochSeconds(second);
  const EuropeanLocal zone = EuropeanLocalTime(second);
  const CivilTime local = CivilFromEpochSeconds(zone.local_seconds);
  const int64_t local_day = FloorDiv(zone.local_seconds, kSecondsPerDay);
  const int weekday = (WeekdayOf(local_day) + 6) % 7 + 1;  // 1 Monday to 7 Sunday
  // The calendar week: that of the week's Thursday, counted in its year.
  const int64_t thursday = local_day - weekday + 4;
  const int week_year = CivilFromEpochSeconds(thursday * kSecondsPerDay).year;
  const int week = static_cast<int>((thursday - DaysFromCivil(week_year, 1, 1)) / 7 + 1);
  std::string line =
      Printed("%04d-%02d-%02d %02d%c%02d:%02d %s%d%02d%03d%02d%02d%02d", local.year,
              local.month, local.day, local.hour, zone.hour_mark, local.minute, local.second,
              zone.summer ? "MESZ " : "MEZ  ", weekday, week, DayOfYear(zone.local_seconds),
              zone.change_month, zone.change_day, zone.change_hour);
  line += Printed("%04d%02d%02d%02d%02d%05lld+1", utc.year, utc.month, utc.day, utc.hour,
                  utc.minute, static_cast<long long>(ModifiedJulianDate(second)));
  line += config_.leap ? Printed("+%02d", utc.month) : std::string("000");
  line += "000";  // the delay the service allows for: none
  // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "0" + std::string.
  line += '0';
  line.append(14, ' ');
  line += '*';
  return line;
}

void TimeService::MarkSent(int64_t at) {
  if (config_.kind == ServiceKind::kActs) mark_sent_at_ = at;
}

std::optional<std::string> TimeService::Received(char byte, int64_t at) {
  if (config_.kind != ServiceKind::kActs || (byte != '*' && byte != '#') || !mark_sent_at_) {
    return std::nullopt;
  }
  // The mark left the service one line delay before it reached the program,
  // and the echo reaches the service one line delay after the program sent it.
  const int64_t round_trip = at - *mark_sent_at_ + 2 * config_.line_delay_nanos;
  mark_sent_at_.reset();
  advance_nanos_ = round_trip / 2;
  calibrated_ = true;
  return Printed("round-trip=%.3fms advance=%.3fms", static_cast<double>(round_trip) / 1e6,
                 static_cast<double>(advance_nanos_) / 1e6);
}

std::string TimeService::LineOf(int64_t second, int* anchor_index) const {
  if (config_.kind == ServiceKind::kActs) {
    std::string line = ActsLine(second);
    *anchor_index = static_cast<int>(line.size()) - 1;
    return line + "\r\n";
  }
  if (config_.kind == ServiceKind::kEuropean) {
    std::string line = EuropeanLine(second);
    *anchor_index = static_cast<int>(line.size());  // the CR after the mark
    return line + "\r\n";
  }
  std::string line = FormatTimeCode(second);
  if (scenario_ == Scenario::kNoMark) {
    *anchor_index = static_cast<int>(line.size());
    return line + "\r\n";
  }
  if (scenario_ == Scenario::kHighBytes) {
    // Bytes 80h-FFh where the blanks were: the fields keep their columns.
    // FFh is the byte a terminal device doubles when it marks line errors.
    line[5] = '\xff';
    line[9] = '\xb0';
    line[16] = '\xdb';
    line += format_ == LineFormat::kTwoLine ? "\r\n" : "\x80";
  } else {
    line += format_ == LineFormat::kTwoLine ? "\r\n" : " ";
  }
  *anchor_index = static_cast<int>(line.size());
  return line + "*\r\n";
}

std::string TimeService::Gap(bool before_first_line) {
  std::string gap;
  if (scenario_ == Scenario::kControl && !before_first_line) {
    // Between time lines only what a program drops, so the line it keeps
    // stays readable.
    // Appended: g++ 12 at -O2 warns falsely (-Wrestrict, inside the
    // standard headers) about assigning the short literal.
    gap.push_back('\a');
    gap.push_back('\0');
    gap += "\x1a\n";
  }
  if (scenario_ == Scenario::kNoise && !before_first_line) {
    std::uniform_int_distribution<int> length(8, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    int n = length(noise_);
    while (static_cast<int>(gap.size()) < n) {
      int b = byte(noise_);
      if (b != '*') gap.push_back(static_cast<char>(b));
    }
  }
  return gap;
}

std::vector<Chunk> TimeService::NextLine(int64_t free_at) {
  std::vector<Chunk> chunks;
  std::string gap = Gap(first_line_);
  first_line_ = false;
  if (!gap.empty()) {
    chunks.push_back(Paced(gap, free_at));
    free_at += interval_nanos_ * static_cast<int64_t>(gap.size());
  }
  int anchor = 0;
  // The length of the line does not depend on the second, so the anchor of
  // any line tells how early the line starts.
  LineOf(0, &anchor);
  const int64_t shift = config_.line_delay_nanos - advance_nanos_;
  int64_t second = FirstFeasibleSecond(free_at, offset_nanos_, interval_nanos_, anchor, shift);
  Chunk line = Paced(LineOf(second, &anchor), 0);
  line.not_before = AnchorDue(second) - interval_nanos_ * anchor;
  line.anchor_index = anchor;
  const bool marked = config_.kind != ServiceKind::kDesign || scenario_ != Scenario::kNoMark;
  // The European code's second is marked at its CR, one character after its `*`.
  const int mark = config_.kind == ServiceKind::kEuropean ? anchor - 1 : anchor;
  if (marked) {
    line.mark_index = mark;
    line.mark_fields = FormatTimeCodeFields(second);
  }
  // The second line is the one a program takes the time from (the first ends
  // its wait for the service's header).
  if (lines_++ == 1 && marked) {
    if (scenario_ == Scenario::kLostCr) line.bytes.erase(static_cast<size_t>(mark) + 1, 1);
    if (scenario_ == Scenario::kVanishCr) {
      line.bytes.resize(static_cast<size_t>(mark) + 1);
      line.vanish_after_mark = true;
    }
  }
  chunks.push_back(line);
  return chunks;
}

}  // namespace modemsim
