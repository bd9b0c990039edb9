/*
 * Feeds byte streams to LineMarkDecoder and checks the characters and line-error flags that come
 * out. The table test passes each case's reads to one decoder in turn, and its sink builds two
 * parallel strings, values and flags. The second test drops a half-seen mark with Reset.
 */
#include "platform/line_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace telclock::platform {
namespace {

using namespace std::string_view_literals;

// The reads as the kernel delivers them with PARMRK and INPCK set: each case
// is a list of successive reads and the characters they must give, with 'E'
// under each character that arrived with a line error.
struct Case {
  const char* name;
  std::vector<std::string_view> reads;
  std::string_view values;
  std::string_view errors;
};

// The sv suffix keeps embedded 00h bytes, where conversion from a plain literal would stop. "\xFF"
// "b" is in two pieces because the hex escape would otherwise take the b as a further digit.
const Case kCases[] = {
    {"plain bytes, 00h and 1Ah among them", {"a\0\x1A\x7F\x80z"sv}, "a\0\x1A\x7F\x80z"sv,
     "......"},
    {"framing error on 'A'", {"x\377\0Ay"sv}, "xAy", ".E."},
    {"break", {"x\377\0\0y"sv}, "x\0y"sv, ".E."},
    {"doubled FFh is one FFh", {"\377\377\377\377"sv}, "\xFF\xFF", ".."},
    {"framing error on FFh itself", {"\377\0\377"sv}, "\xFF", "E"},
    {"framing error split after the mark", {"a\377"sv, "\0Ab"sv}, "aAb", ".E."},
    {"framing error split before its character", {"a\377\0"sv, "Ab"sv}, "aAb", ".E."},
    {"break split in three", {"\377"sv, "\0"sv, "\0"sv}, "\0"sv, "E"},
    {"doubled FFh split", {"a\377"sv, "\377b"sv}, "a\xFF" "b", "..."},
    {"marks back to back", {"\377\0\0\377\377\377\0C"sv}, "\0\xFF" "C"sv, "E.E"},
    {"lone FFh before another byte is kept", {"\377q"sv}, "\xFFq", ".."},
};

TEST(LineMarkDecoderTest, DecodesTheKernelsMarks) {
  for (const Case& c : kCases) {
    // New for each case, but kept across its reads: of "a\377" then "\0Ab", the first call gives
    // only a, the second A with an error and b without.
    LineMarkDecoder decoder;
    std::string values;
    std::string errors;
    for (std::string_view read : c.reads) {
      decoder.Decode(reinterpret_cast<const uint8_t*>(read.data()), read.size(),
                     [&](uint8_t value, bool line_error) {
                       values += static_cast<char>(value);
                       errors += line_error ? 'E' : '.';
                     });
    }
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_FALSE(decoder.InsideMark()) << c.name;
  }
}

TEST(LineMarkDecoderTest, ResetForgetsAPartMark) {
  LineMarkDecoder decoder;
  std::string values;
  auto sink = [&](uint8_t value, bool) { values += static_cast<char>(value); };
  // The a reaches the sink at once; FFh 00h gives nothing until a third byte comes.
  const uint8_t part[] = {'a', 0xFF, 0x00};
  decoder.Decode(part, sizeof part, sink);
  EXPECT_TRUE(decoder.InsideMark());
  decoder.Reset();
  const uint8_t next[] = {'b'};
  decoder.Decode(next, sizeof next, sink);
  EXPECT_EQ(values, "ab");
}

}  // namespace
}  // namespace telclock::platform
