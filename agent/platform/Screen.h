#pragma once

// The main display. Thread-safe.

#include <optional>

namespace corvane::platform {

struct ScreenSize {
  double width = 0;   // points
  double height = 0;  // points
  bool operator==(const ScreenSize&) const = default;
};

class ScreenService {
 public:
  virtual ~ScreenService() = default;
  // The size of the main screen's frame; nullopt when there is no screen.
  virtual std::optional<ScreenSize> mainScreenSize() = 0;
  // Pixels per point of the main screen (captured window images use it).
  virtual double backingScaleFactor() = 0;
};

}  // namespace corvane::platform
