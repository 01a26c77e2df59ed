#include "CorvaneAgent/QRCode.h"

#include <memory>

#include <qrencode.h>

namespace corvane {

bool QRCode::dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= size || y >= size) return false;
  return modules[static_cast<std::size_t>(y) * size + x];
}

std::optional<QRCode> makeQRCode(const std::string& text) {
  // Version 0: the smallest version the text fits in.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!encoded) return std::nullopt;
  QRCode code;
  code.size = encoded->width;
  code.modules.resize(static_cast<std::size_t>(code.size) * code.size);
  for (std::size_t i = 0; i < code.modules.size(); ++i) {
    code.modules[i] = (encoded->data[i] & 1) != 0;  // bit 0: dark module
  }
  return code;
}

std::vector<std::string> terminalQRLines(const QRCode& code) {
  // Phone scanners are made for dark modules on a light background and many
  // fail on the inverted image. Terminals mostly draw light glyphs on a dark
  // background, so the light modules (and the quiet zone) are the ones drawn
  // as blocks and the dark modules are left as the terminal's background:
  // on a dark terminal the result is the ordinary, not the inverted, code.
  constexpr int kQuietZone = 2;
  const int side = code.size + 2 * kQuietZone;
  // Light: a module of the code or of the quiet zone that is not dark. Past
  // the bottom edge (the last line's lower half when `side` is odd) nothing
  // is drawn.
  auto light = [&](int x, int y) {
    return y < side && !code.dark(x - kQuietZone, y - kQuietZone);
  };
  std::vector<std::string> lines;
  for (int y = 0; y < side; y += 2) {
    std::string line;
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      if (top && bottom) {
        line += "\u2588";  // full block
      } else if (top) {
        line += "\u2580";  // upper half block
      } else if (bottom) {
        line += "\u2584";  // lower half block
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace corvane
