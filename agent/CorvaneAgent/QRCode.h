#pragma once

// The QR code of a text (the panel's connect address) and its drawing as
// terminal text, so that a phone can scan it from the screen.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct QRCode {
  int size = 0;                // modules per side
  std::vector<bool> modules;   // row-major, size * size, true = dark

  bool operator==(const QRCode&) const = default;

  // True for a dark module; false outside the code.
  bool dark(int x, int y) const;
};

// The smallest QR code holding `text` as bytes at error-correction level M;
// nullopt when it cannot be encoded (too long, out of memory).
std::optional<QRCode> makeQRCode(const std::string& text);

// The code as UTF-8 lines, two module rows per line drawn with half blocks,
// inside a quiet zone of 2 modules: (size + 5) / 2 lines of size + 4
// characters each.
std::vector<std::string> terminalQRLines(const QRCode& code);

}  // namespace corvane
