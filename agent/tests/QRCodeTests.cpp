#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAgent/QRCode.h"

namespace corvane {
namespace {

// The 7x7 finder pattern with its top-left module at (left, top), and the
// light separator along its inner sides.
void expectFinderPattern(const QRCode& code, int left, int top) {
  for (int dy = -1; dy <= 7; ++dy) {
    for (int dx = -1; dx <= 7; ++dx) {
      const int x = left + dx;
      const int y = top + dy;
      if (x < 0 || y < 0 || x >= code.size || y >= code.size) continue;
      const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
      const bool dark = ring == 3 || ring <= 1;  // ring 2 and 4 are light
      EXPECT_EQ(code.dark(x, y), dark) << "finder at " << left << "," << top << ": module "
                                       << x << "," << y;
    }
  }
}

TEST(QRCode, SmallestVersionAtLevelMWithFinderPatterns) {
  // Byte capacities at level M: 14 (21 modules), 26 (25), 42 (29), 62 (33),
  // 2331 (177). 15 bytes would still fit 21 modules at level L.
  struct Case {
    std::string text;
    int size;
  };
  const std::vector<Case> cases = {
      {"a", 21},
      {std::string(14, 'x'), 21},
      {std::string(15, 'x'), 25},
      {"https://192.0.2.4:8000#123456", 29},
      {std::string(62, 'x'), 33},
      {std::string(63, 'x'), 37},
      {std::string(2331, 'x'), 177},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::optional<QRCode> code = makeQRCode(c.text);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size, c.size);
    ASSERT_EQ(code->modules.size(), static_cast<std::size_t>(c.size) * c.size);
    expectFinderPattern(*code, 0, 0);
    expectFinderPattern(*code, c.size - 7, 0);
    expectFinderPattern(*code, 0, c.size - 7);
    EXPECT_EQ(makeQRCode(c.text), code);  // deterministic
  }
  EXPECT_FALSE(makeQRCode(std::string(2332, 'x')));
}

TEST(QRCode, TerminalLinesDrawLightModulesAsBlocks) {
  // One dark module inside the quiet zone; the bottom line's lower half lies
  // past the code and stays background.
  const QRCode single{1, {true}};
  EXPECT_EQ(terminalQRLines(single),
            (std::vector<std::string>{"█████", "██▄██", "▀▀▀▀▀"}));
}

TEST(QRCode, TerminalLinesRedrawTheCodeInItsQuietZone) {
  std::optional<QRCode> code = makeQRCode("https://100.64.0.9:8000#123456");
  ASSERT_TRUE(code);
  const int side = code->size + 4;
  const std::vector<std::string> lines = terminalQRLines(*code);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>((side + 1) / 2));

  // Read the half blocks back into light modules, two rows per line.
  const std::vector<std::pair<std::string, std::pair<bool, bool>>> glyphs = {
      {"█", {true, true}}, {"▀", {true, false}}, {"▄", {false, true}}, {" ", {false, false}}};
  std::vector<std::vector<bool>> light(lines.size() * 2);
  for (std::size_t row = 0; row < lines.size(); ++row) {
    std::size_t at = 0;
    while (at < lines[row].size()) {
      bool known = false;
      for (const auto& [glyph, halves] : glyphs) {
        if (lines[row].compare(at, glyph.size(), glyph) != 0) continue;
        light[2 * row].push_back(halves.first);
        light[2 * row + 1].push_back(halves.second);
        at += glyph.size();
        known = true;
        break;
      }
      ASSERT_TRUE(known) << "line " << row << " byte " << at;
    }
    ASSERT_EQ(light[2 * row].size(), static_cast<std::size_t>(side)) << "line " << row;
  }

  for (int y = 0; y < static_cast<int>(light.size()); ++y) {
    for (int x = 0; x < side; ++x) {
      const bool inCode = x >= 2 && y >= 2 && x < side - 2 && y < side - 2;
      const bool expected = y < side && !(inCode && code->dark(x - 2, y - 2));
      EXPECT_EQ(light[y][x], expected) << "module " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace corvane
