// Code page 437, the PC's character set, as Unicode, as UTF-8, and as the
// nearest ASCII for an output whose character set is not UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

// The Unicode code point of the glyph of character `c` (32-255): 32-126 are
// ASCII, 127 is U+2302 and 128-255 the PC's letters, box drawing and symbols
// (196 is U+2500). Control characters (0-31) have no glyph here: 0.
char32_t Cp437ToUnicode(uint8_t c);

// The glyph of `c` in UTF-8 (1 to 3 bytes); the empty text for 0-31.
std::string_view Cp437ToUtf8(uint8_t c);

// Appends the code point `c` in UTF-8 (1 to 4 bytes): how a terminal's
// cells, read back, become text again.
void AppendUtf8(std::string& out, char32_t c);

// The nearest ASCII to the glyph of `c`: 32-126 themselves; the box-drawing
// lines '-' (horizontal), '|' (vertical) and '+' (corners, crossings and
// junctions); '#' for the blocks and shades; a blank for the no-break space
// (255); '?' for every other glyph. 0 for 0-31.
char Cp437ToAscii(uint8_t c);

}  // namespace telclock
