#pragma once

// The accessibility service of an X11 desktop, read over the accessibility
// bus (AT-SPI2). Elements are the bus's accessible objects; window elements
// are the applications' top-level frames, matched to X windows by process id
// and extents (or title).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/WindowServer.h"

namespace corvane::platform::x11 {

// What the accessibility service needs from the X side.
struct AtspiWindowSupport {
  // The top-level X windows (number, owner pid, bounds, title), front to
  // back; nullopt when the list cannot be read.
  std::function<std::optional<std::vector<WindowDescription>>()> windowList;
  // Moves and/or resizes a top-level X window through the window manager;
  // false when that failed.
  std::function<bool(std::uint32_t window, std::optional<AXPoint> position, std::optional<AXSize> size)>
      moveResize;
};

std::shared_ptr<AccessibilityService> makeAtspiAccessibility(AtspiWindowSupport support);

}  // namespace corvane::platform::x11
