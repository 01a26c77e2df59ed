#pragma once

// Synthetic input events and the poster that hands them to the desktop.
//
// Events are plain values; the poster posts them at the lowest level the
// platform offers (as if from the hardware), one after another in the order
// of the calls. Mouse locations are global screen points, origin at the
// top-left of the main display.

#include <cstdint>
#include <string>
#include <variant>

namespace corvane::platform {

// Modifier flag bits carried by every event.
namespace eventFlags {
inline constexpr std::uint64_t shift = 0x20000;      // bit 17
inline constexpr std::uint64_t control = 0x40000;    // bit 18
inline constexpr std::uint64_t alternate = 0x80000;  // bit 19
inline constexpr std::uint64_t command = 0x100000;   // bit 20
}  // namespace eventFlags

enum class MouseEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
};

enum class MouseButton : std::uint32_t { left = 0, right = 1 };

struct MouseEvent {
  MouseEventType type = MouseEventType::mouseMoved;
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::left;
  // 1 for a single click, 2 for the second click of a double click.
  std::int64_t clickState = 1;
  std::uint64_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

enum class ScrollUnit : std::uint32_t { pixel = 0, line = 1 };

// A wheel event acts at the current pointer location.
struct ScrollWheelEvent {
  ScrollUnit unit = ScrollUnit::pixel;
  std::int32_t wheel1 = 0;  // vertical
  std::int32_t wheel2 = 0;  // horizontal
  std::uint64_t flags = 0;
  bool operator==(const ScrollWheelEvent&) const = default;
};

struct KeyboardEvent {
  std::uint16_t keyCode = 0;  // virtual key code (the table of the wire protocol)
  bool keyDown = true;
  // The text the key types, as UTF-16 code units; empty for the layout's own
  // character of keyCode.
  std::u16string unicodeString;
  std::uint64_t flags = 0;
  bool operator==(const KeyboardEvent&) const = default;
};

using InputEvent = std::variant<MouseEvent, ScrollWheelEvent, KeyboardEvent>;

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // Posts one event and returns once the desktop has taken it. False when the
  // platform could not create or post it (nothing happened then).
  // Thread-safe; events posted by one thread arrive in call order.
  virtual bool post(const InputEvent& event) = 0;
};

}  // namespace corvane::platform
