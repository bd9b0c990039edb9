#include "app/cp437.h"

#include <gtest/gtest.h>

namespace telclock {
namespace {

TEST(Cp437Test, KnownGlyphs) {
  static const struct {
    int c;
    char32_t unicode;
    const char* utf8;
  } cases[] = {
      {32, U' ', " "},
      {65, U'A', "A"},
      {126, U'~', "~"},
      {127, 0x2302, "\xe2\x8c\x82"},  // house
      {128, 0x00C7, "\xc3\x87"},      // C cedilla
      {155, 0x00A2, "\xc2\xa2"},      // cent
      {158, 0x20A7, "\xe2\x82\xa7"},  // peseta
      {179, 0x2502, "\xe2\x94\x82"},  // light vertical
      {196, 0x2500, "\xe2\x94\x80"},  // light horizontal: the separator line
      {205, 0x2550, "\xe2\x95\x90"},  // double horizontal
      {219, 0x2588, "\xe2\x96\x88"},  // full block
      {225, 0x00DF, "\xc3\x9f"},      // sharp s
      {227, 0x03C0, "\xcf\x80"},      // pi
      {248, 0x00B0, "\xc2\xb0"},      // degree
      {254, 0x25A0, "\xe2\x96\xa0"},  // black square
      {255, 0x00A0, "\xc2\xa0"},      // no-break space
      {13, 0, ""},                    // controls have no glyph
      {0, 0, ""},
      {27, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp437ToUnicode(static_cast<uint8_t>(c.c)), c.unicode) << c.c;
    EXPECT_EQ(Cp437ToUtf8(static_cast<uint8_t>(c.c)), c.utf8) << c.c;
  }
}

TEST(Cp437Test, EveryGlyphIsOneValidCharacterOutsideTheControls) {
  for (int c = 32; c < 256; ++c) {
    const char32_t u = Cp437ToUnicode(static_cast<uint8_t>(c));
    EXPECT_GE(u, 0x20u) << c;
    EXPECT_FALSE(u >= 0x7f && u < 0xa0) << c;  // no C1 control or DEL reaches a terminal
    EXPECT_FALSE(Cp437ToUtf8(static_cast<uint8_t>(c)).empty()) << c;
  }
}

// Without UTF-8 the screen's lines and boxes still read as lines and boxes,
// and nothing but printable ASCII reaches the output.
TEST(Cp437Test, NearestAscii) {
  static const struct {
    int c;
    char ascii;
  } cases[] = {
      {32, ' '},  {65, 'A'},  {126, '~'},
      {196, '-'},  // the separator line
      {205, '-'},  {179, '|'},  {186, '|'},
      {218, '+'},  {191, '+'},  {192, '+'},  {217, '+'},  {197, '+'},  {206, '+'},
      {180, '+'},  {195, '+'},  {202, '+'},  {201, '+'},  {188, '+'},
      {176, '#'},  {178, '#'},  {219, '#'},  {223, '#'},  {254, '#'},
      {255, ' '},
      {127, '?'},  {128, '?'},  {155, '?'},  {225, '?'},  {248, '?'},
      {13, 0},     {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Cp437ToAscii(static_cast<uint8_t>(c.c)), c.ascii) << c.c;
  for (int c = 32; c < 256; ++c) {
    const char a = Cp437ToAscii(static_cast<uint8_t>(c));
    EXPECT_TRUE(a >= 32 && a < 127) << c;
  }
}

}  // namespace
}  // namespace telclock
