#include "tools/modemsim/service.h"

#include <gtest/gtest.h>

#include "tools/modemsim/calendar.h"

namespace modemsim {
namespace {

constexpr int64_t kSecond = kNanosPerSecond;
constexpr int64_t kPace = kSecond / 120;  // 1200 bit/s, 8N1
const int64_t kDay = EpochSecondsFromCivil({2026, 12, 22, 17, 26, 0});

// The real instant at which byte `i` of the chunk is due on an idle line.
int64_t DueOf(const Chunk& c, int i, int64_t pace = kPace) {
  return c.not_before + (c.burst ? 0 : pace * i);
}

// The text of second `s` as each form sends it; `lead` is the number of
// characters before the `*`.
struct Form {
  LineFormat format;
  const char* name;
  const char* before_mark;  // between the time code and the `*`
  int lead;
};
constexpr Form kForms[] = {
    {LineFormat::kOneLine, "one-line", " ", 21},
    {LineFormat::kTwoLine, "two-line", "\r\n", 22},
};

TEST(TimeServiceTest, MarkFallsExactlyOnTheSecondOfItsLine) {
  for (const Form& form : kForms) {
    const struct {
      const char* name;
      int64_t offset;  // simulated minus real
      int64_t free_at;
      int64_t second;  // the simulated second the line must be for
    } cases[] = {
        {"real clock, line free early", 0, kDay * kSecond + 100'000'000, kDay + 1},
        {"real clock, free just in time", 0, (kDay + 1) * kSecond - form.lead * kPace, kDay + 1},
        {"real clock, free a nanosecond late", 0, (kDay + 1) * kSecond - form.lead * kPace + 1,
         kDay + 2},
        {"simulated clock ahead by 0.3 s", 300'000'000, kDay * kSecond, kDay + 1},
        {"simulated clock behind by 0.9 s", -900'000'000, kDay * kSecond, kDay},
    };
    for (const auto& c : cases) {
      TimeService service(Scenario::kNormal, c.offset, kPace, form.format);
      std::vector<Chunk> chunks = service.NextLine(c.free_at);
      ASSERT_EQ(chunks.size(), 1u) << form.name << ": " << c.name;
      const Chunk& line = chunks[0];
      EXPECT_EQ(line.bytes, FormatTimeCode(c.second) + form.before_mark + "*\r\n")
          << form.name << ": " << c.name;
      ASSERT_EQ(line.mark_index, form.lead) << form.name << ": " << c.name;
      EXPECT_EQ(line.bytes[line.mark_index], '*') << form.name << ": " << c.name;
      EXPECT_EQ(DueOf(line, line.mark_index), c.second * kSecond - c.offset)
          << form.name << ": " << c.name;
      EXPECT_GE(line.not_before, c.free_at) << form.name << ": " << c.name;
      EXPECT_EQ(line.mark_fields, FormatTimeCodeFields(c.second)) << form.name << ": " << c.name;
    }
  }
  EXPECT_EQ(LineFormatByName("one-line"), LineFormat::kOneLine);
  EXPECT_EQ(LineFormatByName("two-line"), LineFormat::kTwoLine);
  EXPECT_FALSE(LineFormatByName("two").has_value());
}

// The time code that clients telling services apart by line length look for:
// 20 characters, alone on its line, in the two-line form; a scenario without
// marks sends that line and no `*` line in either form.
TEST(TimeServiceTest, TwoLineFormKeepsTheTimeCodeAlone) {
  TimeService two(Scenario::kNormal, 0, kPace, LineFormat::kTwoLine);
  const Chunk line = two.NextLine(kDay * kSecond).back();
  const size_t end = line.bytes.find("\r\n");
  ASSERT_EQ(end, 20u) << line.bytes;
  EXPECT_EQ(line.bytes.substr(0, end), FormatTimeCode(kDay + 1));
  EXPECT_EQ(line.bytes.substr(end + 2), "*\r\n");

  for (const Form& form : kForms) {
    TimeService no_mark(Scenario::kNoMark, 0, kPace, form.format);
    const Chunk plain = no_mark.NextLine(kDay * kSecond).back();
    EXPECT_EQ(plain.bytes, FormatTimeCode(kDay + 1) + "\r\n") << form.name;
    EXPECT_EQ(plain.mark_index, -1) << form.name;
    // Its CR falls on the second.
    EXPECT_EQ(DueOf(plain, 20), (kDay + 1) * kSecond) << form.name;
  }
}

TEST(TimeServiceTest, LinesFollowEverySecondAndSkipWhenTheLineIsTooSlow) {
  TimeService every(Scenario::kNormal, 0, kPace);
  Chunk first = every.NextLine(kDay * kSecond).back();
  int64_t end = DueOf(first, static_cast<int>(first.bytes.size()) - 1) + kPace;
  Chunk second = every.NextLine(end).back();
  EXPECT_EQ(first.mark_fields, FormatTimeCodeFields(kDay + 1));
  EXPECT_EQ(second.mark_fields, FormatTimeCodeFields(kDay + 2));

  // At 10 characters a second a line takes 2.4 s: the next mark that can
  // still be on time is three seconds on.
  TimeService slow(Scenario::kNormal, 0, kSecond / 10);
  Chunk a = slow.NextLine(kDay * kSecond).back();
  Chunk b = slow.NextLine(DueOf(a, 23, kSecond / 10) + kSecond / 10).back();
  EXPECT_EQ(a.mark_fields, FormatTimeCodeFields(kDay + 3));
  EXPECT_EQ(b.mark_fields, FormatTimeCodeFields(kDay + 6));
}

// Whatever the scenario sends besides the time lines must hold no `*`, or a
// program would take it for a mark.
TEST(TimeServiceTest, OnlyTimeLinesCarryTheMark) {
  static const Scenario cases[] = {Scenario::kNormal,  Scenario::kControl,  Scenario::kFlood,
                                   Scenario::kFloodOpen, Scenario::kNoise,  Scenario::kChatter,
                                   Scenario::kLongLine, Scenario::kNoMark};
  for (Scenario s : cases) {
    TimeService service(s, 0, kPace);
    std::vector<Chunk> extra = service.AfterOpen(0);
    for (Chunk& c : service.AfterConnect(0)) extra.push_back(c);
    for (int i = 0; i < 50; ++i) {
      std::vector<Chunk> next = service.NextLine((kDay + i) * kSecond);
      const Chunk& line = next.back();
      EXPECT_EQ(line.bytes.find('*') != std::string::npos, s != Scenario::kNoMark)
          << ScenarioName(s);
      EXPECT_EQ(line.bytes.substr(0, 20), FormatTimeCode(kDay + i + 1)) << ScenarioName(s);
      next.pop_back();
      for (Chunk& c : next) extra.push_back(c);
    }
    for (const Chunk& c : extra) {
      EXPECT_EQ(c.bytes.find('*'), std::string::npos) << ScenarioName(s);
      EXPECT_EQ(c.mark_index, -1) << ScenarioName(s);
    }
  }
}

TEST(TimeServiceTest, ScenariosSendTheirFaults) {
  auto all_bytes = [](const std::vector<Chunk>& chunks) {
    std::string s;
    for (const Chunk& c : chunks) s += c.bytes;
    return s;
  };
  TimeService control(Scenario::kControl, 0, kPace);
  std::string header = all_bytes(control.AfterConnect(0));
  for (char c : {'\a', '\0', '\x1a', '\xff', '\x80', '\xfe'}) {
    EXPECT_NE(header.find(c), std::string::npos) << static_cast<int>(c);
  }
  control.NextLine(kDay * kSecond);
  std::vector<Chunk> later = control.NextLine((kDay + 1) * kSecond);
  ASSERT_EQ(later.size(), 2u);
  for (char c : later[0].bytes) {
    // Between time lines only bytes a program drops, so its time line stays whole.
    EXPECT_LT(static_cast<unsigned char>(c), 32) << static_cast<int>(c);
    EXPECT_NE(c, '\r');
  }

  TimeService flood(Scenario::kFlood, 0, kPace);
  std::vector<Chunk> after = flood.AfterConnect(0);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after[0].burst);
  EXPECT_GT(after[0].bytes.size(), 512u);

  TimeService open(Scenario::kFloodOpen, 0, kPace);
  std::vector<Chunk> at_open = open.AfterOpen(0);
  ASSERT_EQ(at_open.size(), 1u);
  EXPECT_TRUE(at_open[0].burst);
  EXPECT_GT(at_open[0].bytes.size(), 512u);
  // Inside the program's 2 s pause, clear of the flush it makes as it opens.
  EXPECT_GE(at_open[0].not_before, kSecond / 10);
  EXPECT_LT(at_open[0].not_before, 2 * kSecond);

  TimeService chatter(Scenario::kChatter, 0, kPace);
  for (const Chunk& c : chatter.AfterOpen(0)) {
    EXPECT_LT(c.not_before + kPace * static_cast<int64_t>(c.bytes.size()), 2 * kSecond);
  }

  TimeService long_line(Scenario::kLongLine, 0, kPace);
  std::string text = long_line.AfterConnect(0).front().bytes;
  EXPECT_GE(text.size(), 2000u);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  TimeService noise(Scenario::kNoise, 0, kPace);
  noise.NextLine(kDay * kSecond);
  EXPECT_EQ(noise.NextLine((kDay + 1) * kSecond).size(), 2u);  // noise, then the line

  // High bytes where the blanks were: every field keeps its columns.
  TimeService high(Scenario::kHighBytes, 0, kPace);
  const Chunk line = high.NextLine(kDay * kSecond).back();
  const std::string plain = FormatTimeCode(kDay + 1) + " *\r\n";
  ASSERT_EQ(line.bytes.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == ' ') {
      EXPECT_GE(static_cast<unsigned char>(line.bytes[i]), 0x80) << i;
    } else {
      EXPECT_EQ(line.bytes[i], plain[i]) << i;
    }
  }
  EXPECT_NE(line.bytes.find('\xff'), std::string::npos);
  EXPECT_EQ(line.bytes[line.mark_index], '*');
}

// The second time line, the one a program sets its clock from, loses the CR
// after its mark, or ends at the mark with the modem gone; the lines around
// it are whole.
TEST(TimeServiceTest, SecondLineLosesItsMarksLineEnd) {
  static const struct {
    Scenario scenario;
    const char* second_ends;  // what follows the second line's `*`
    bool vanishes;
  } cases[] = {
      {Scenario::kNormal, "\r\n", false},
      {Scenario::kLostCr, "\n", false},
      {Scenario::kVanishCr, "", true},
  };
  for (const Form& form : kForms) {
    for (const auto& c : cases) {
      const std::string name = std::string(ScenarioName(c.scenario)) + " " + form.name;
      TimeService service(c.scenario, 0, kPace, form.format);
      for (int i = 0; i < 3; ++i) {
        const Chunk line = service.NextLine((kDay + i) * kSecond).back();
        const std::string ends = i == 1 ? c.second_ends : "\r\n";
        EXPECT_EQ(line.bytes, FormatTimeCode(kDay + i + 1) + form.before_mark + "*" + ends)
            << name << " line " << i;
        EXPECT_EQ(line.bytes[line.mark_index], '*') << name << " line " << i;
        EXPECT_EQ(line.vanish_after_mark, i == 1 && c.vanishes) << name << " line " << i;
      }
    }
  }
}

}  // namespace
}  // namespace modemsim
