#include "platform/process_stat.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace telclock::platform {
namespace {

TEST(ProcessStatTest, CountsTheFieldsFromTheNamesEnd) {
  static const struct {
    const char* stat;
    int number;
    const char* field;
  } kCases[] = {
      {"4242 (telclock) S 1 4242", 3, "S"},
      {"4242 (telclock) S 1 4242", 5, "4242"},
      {"4242 (a ) (b) c) R 17 2\n", 4, "17"},  // blanks and parentheses in the name
      {"4242 (x) S 1 2\n", 7, ""},             // beyond the line's end
      {"4242 (x) S 1 2", 2, ""},               // the name is no counted field
      {"garbled 1 2 3", 3, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ProcessStatField(c.stat, c.number), c.field) << c.stat;

  static const struct {
    const char* stat;
    std::optional<int64_t> number;
  } kNumbers[] = {
      {"1 (x) S 1 2 3 -1", -1},
      {"1 (x) S 1 2 3 34823", 34823},
      {"1 (x) S 1 2 3 12a", std::nullopt},
      {"1 (x) S 1 2 3 -", std::nullopt},
      {"1 (x) S 1 2 3 1234567890123456789", std::nullopt},
      {"1 (x) S 1 2 3", std::nullopt},
  };
  for (const auto& c : kNumbers) EXPECT_EQ(ProcessStatNumber(c.stat, 7), c.number) << c.stat;
}

// This process's own line, by its id and as "self": the parent's id is field 4.
TEST(ProcessStatTest, ReadsARunningProcess) {
  for (const pid_t pid : {pid_t{0}, getpid()}) {
    EXPECT_EQ(ProcessStatNumber(ReadProcessStat(pid), 4), getppid()) << pid;
  }
  EXPECT_EQ(ReadProcessStat(-5), "");
}

}  // namespace
}  // namespace telclock::platform
