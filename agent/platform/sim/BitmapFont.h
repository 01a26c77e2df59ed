#pragma once

// A 5 x 7 pixel font for printable ASCII, drawn into BGRA buffers. Characters
// outside printable ASCII are drawn as a hollow box.

#include <cstdint>
#include <string_view>

#include "platform/Capture.h"

namespace corvane::platform::sim {

inline constexpr int glyphWidth = 5;
inline constexpr int glyphHeight = 7;
inline constexpr int glyphAdvance = 6;  // glyph width plus one column of spacing

// Whether font pixel (column, row) of the character is set; column 0..4,
// row 0..6 from the top.
bool glyphPixel(char32_t character, int column, int row);

struct Color {
  std::uint8_t b = 0, g = 0, r = 0, a = 255;
};

// Fills the rectangle (pixels, clipped to the buffer).
void fillRect(PixelBuffer& buffer, int x, int y, int width, int height, Color color);

// Draws one line of UTF-8 text with its top-left at (x, y), each font pixel a
// `scale` x `scale` square, clipped to the buffer and to `maxWidth` pixels.
// Returns the number of characters drawn.
int drawText(PixelBuffer& buffer, int x, int y, std::u32string_view text, int scale, Color color,
             int maxWidth);

std::u32string decodeUTF8(std::string_view text);

}  // namespace corvane::platform::sim
