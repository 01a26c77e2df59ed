#pragma once

// Synthetic input on an X11 desktop through the XTEST extension.
//
// Key codes arrive as the protocol's virtual key codes and are translated to
// X keysyms, then to the keycodes of the server's keymap. Characters that no
// key of the keymap types are typed through spare keycodes (ones without
// symbols) that are mapped to the character for as long as needed and given
// back when the poster goes away.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Events.h"

namespace corvane::platform::x11 {

class Connection;

// The X keysym of a virtual key code; nullopt for a code without one.
std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode);

// The keysym that types a Unicode code point (Latin-1 keysyms for Latin-1,
// the Unicode keysym range otherwise, Return/Tab/BackSpace for the control
// characters that have keys); nullopt for other control characters.
std::optional<unsigned long> keysymForCharacter(char32_t codePoint);

// Wheel steps for a pixel distance, carrying the remainder to the next call
// of the same direction. Positive values scroll up (vertical) or left
// (horizontal).
class WheelAccumulator {
 public:
  static constexpr int pixelsPerStep = 40;
  static constexpr int maxStepsPerEvent = 100;
  int steps(std::int32_t pixels);

 private:
  std::int64_t remainder_ = 0;
};

class X11EventPoster final : public EventPoster {
 public:
  // Throws std::runtime_error when the display cannot be opened or has no
  // XTEST extension.
  explicit X11EventPoster(const std::string& displayName);
  ~X11EventPoster() override;

  bool post(const InputEvent& event) override;

 private:
  struct KeyStroke {
    KeyCode code = 0;
    bool shift = false;
  };

  bool postMouse(const MouseEvent& event);
  bool postWheel(const ScrollWheelEvent& event);
  bool postKey(const KeyboardEvent& event);
  bool typeText(const std::u16string& text);
  void setModifiers(std::uint64_t flags, bool down);
  std::optional<KeyStroke> keyFor(unsigned long keysym);
  std::optional<KeyStroke> spareKeyFor(unsigned long keysym);
  struct Spare;
  bool spareIsOurs(const Spare& spare) const;
  void loadKeymap();

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  int symsPerCode_ = 0;
  std::vector<KeySym> keymap_;
  // Keycodes without symbols in the keymap as it was found, and what they
  // type now, least recently used first.
  struct Spare {
    KeyCode code = 0;
    unsigned long keysym = 0;
    std::chrono::steady_clock::time_point used;
  };
  std::vector<Spare> spares_;
  // Virtual key codes held down, with the keycode and modifiers pressed.
  struct Held {
    KeyStroke stroke;
    std::uint64_t flags = 0;
  };
  std::map<std::uint16_t, Held> held_;
  WheelAccumulator vertical_;
  WheelAccumulator horizontal_;
};

}  // namespace corvane::platform::x11
