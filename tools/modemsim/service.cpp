#include "tools/modemsim/service.h"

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

std::string ServiceHeader() {
  return "\r\nTIME SERVICE SIMULATOR, 1200 BIT/S\r\n"
         "MJD DDD HHMMSS UTC, ON TIME AT THE MARK\r\n"
         "\r\n";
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
                         LineFormat format)
    : scenario_(scenario), format_(format), offset_nanos_(offset_nanos),
      interval_nanos_(interval_nanos), noise_(1993) {}

std::vector<Chunk> TimeService::AfterConnect(int64_t free_at) const {
  std::vector<Chunk> chunks;
  if (scenario_ == Scenario::kFlood) chunks.push_back(Burst(FloodText(), free_at));
  if (scenario_ == Scenario::kLongLine) chunks.push_back(Paced(LongLineText(), free_at));
  std::string header = ServiceHeader();
  if (scenario_ == Scenario::kControl) {
    // Faults inside the header lines and after them.
    header = "\r\nTIME SERVICE\a SIMULATOR, 1200 BIT/S\r\n";
    header += std::string("MJD DDD HHMMSS UTC,\0 ON TIME AT\x1a THE MARK\r\n", 43);
    header += ControlHeaderText();
  }
  chunks.push_back(Paced(header, free_at));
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
                                         int64_t interval_nanos, int anchor_index) {
  // The anchor of second S is due at real S*1e9 - offset, the first character
  // anchor_index intervals before it.
  int64_t lead = interval_nanos * anchor_index;
  return CeilDiv(free_at + lead + offset_nanos, kNanosPerSecond);
}

std::string TimeService::LineOf(int64_t second, int* anchor_index) const {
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
  int64_t second = FirstFeasibleSecond(free_at, offset_nanos_, interval_nanos_, anchor);
  Chunk line = Paced(LineOf(second, &anchor), 0);
  line.not_before = second * kNanosPerSecond - offset_nanos_ - interval_nanos_ * anchor;
  if (scenario_ != Scenario::kNoMark) {
    line.mark_index = anchor;
    line.mark_fields = FormatTimeCodeFields(second);
  }
  // The second line is the one a program takes the time from (the first ends
  // its wait for the service's header).
  if (lines_++ == 1) {
    if (scenario_ == Scenario::kLostCr) line.bytes.erase(static_cast<size_t>(anchor) + 1, 1);
    if (scenario_ == Scenario::kVanishCr) {
      line.bytes.resize(static_cast<size_t>(anchor) + 1);
      line.vanish_after_mark = true;
    }
  }
  chunks.push_back(line);
  return chunks;
}

}  // namespace modemsim
