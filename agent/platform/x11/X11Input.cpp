#include "platform/x11/X11Input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/x11/X11Connection.h"

namespace corvane::platform::x11 {

namespace {

// A spare keycode is mapped to a new character only once clients had time to
// read the character it typed last.
constexpr auto spareReuseDelay = std::chrono::milliseconds(150);

struct KeyEntry {
  std::uint16_t code;
  unsigned long keysym;
};

// Virtual key codes (positions of the US layout) and their keysyms.
constexpr KeyEntry keyTable[] = {
    {0, XK_a},          {1, XK_s},           {2, XK_d},           {3, XK_f},         {4, XK_h},
    {5, XK_g},          {6, XK_z},           {7, XK_x},           {8, XK_c},         {9, XK_v},
    {11, XK_b},         {12, XK_q},          {13, XK_w},          {14, XK_e},        {15, XK_r},
    {16, XK_y},         {17, XK_t},          {18, XK_1},          {19, XK_2},        {20, XK_3},
    {21, XK_4},         {22, XK_6},          {23, XK_5},          {24, XK_equal},    {25, XK_9},
    {26, XK_7},         {27, XK_minus},      {28, XK_8},          {29, XK_0},        {30, XK_bracketright},
    {31, XK_o},         {32, XK_u},          {33, XK_bracketleft}, {34, XK_i},       {35, XK_p},
    {36, XK_Return},    {37, XK_l},          {38, XK_j},          {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon}, {42, XK_backslash},  {43, XK_comma},      {44, XK_slash},    {45, XK_n},
    {46, XK_m},         {47, XK_period},     {48, XK_Tab},        {49, XK_space},    {50, XK_grave},
    {51, XK_BackSpace}, {53, XK_Escape},     {55, XK_Super_L},    {56, XK_Shift_L},  {57, XK_Caps_Lock},
    {58, XK_Alt_L},     {59, XK_Control_L},  {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
    {75, XK_KP_Divide}, {76, XK_KP_Enter},   {78, XK_KP_Subtract}, {81, XK_KP_Equal}, {82, XK_KP_0},
    {83, XK_KP_1},      {84, XK_KP_2},       {85, XK_KP_3},       {86, XK_KP_4},     {87, XK_KP_5},
    {88, XK_KP_6},      {89, XK_KP_7},       {91, XK_KP_8},       {92, XK_KP_9},     {96, XK_F5},
    {97, XK_F6},        {98, XK_F7},         {99, XK_F3},         {100, XK_F8},      {101, XK_F9},
    {103, XK_F11},      {109, XK_F10},       {111, XK_F12},       {115, XK_Home},    {116, XK_Prior},
    {117, XK_Delete},   {118, XK_F4},        {119, XK_End},       {120, XK_F2},      {121, XK_Next},
    {122, XK_F1},       {123, XK_Left},      {124, XK_Right},     {125, XK_Down},    {126, XK_Up},
};

constexpr struct {
  std::uint64_t flag;
  unsigned long keysym;
} modifierKeys[] = {
    {eventFlags::control, XK_Control_L},
    {eventFlags::shift, XK_Shift_L},
    {eventFlags::alternate, XK_Alt_L},
    {eventFlags::command, XK_Super_L},
};

std::u32string decodeUTF16(std::u16string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      out.push_back(0xFFFD);  // a lone surrogate
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace

std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode) {
  for (const auto& entry : keyTable) {
    if (entry.code == keyCode) return entry.keysym;
  }
  return std::nullopt;
}

std::optional<unsigned long> keysymForCharacter(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp == U'\b') return XK_BackSpace;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return std::nullopt;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points
  return 0x01000000ul | cp;
}

int WheelAccumulator::steps(std::int32_t pixels) {
  if ((pixels > 0 && remainder_ < 0) || (pixels < 0 && remainder_ > 0)) remainder_ = 0;  // turned around
  remainder_ += pixels;
  std::int64_t count = remainder_ / pixelsPerStep;
  remainder_ -= count * pixelsPerStep;
  if (count > maxStepsPerEvent || count < -maxStepsPerEvent) {
    count = std::clamp<std::int64_t>(count, -maxStepsPerEvent, maxStepsPerEvent);
    remainder_ = 0;
  }
  return static_cast<int>(count);
}

// ---- the poster --------------------------------------------------------------------------

X11EventPoster::X11EventPoster(const std::string& displayName) : connection_(Connection::open(displayName)) {
  if (!connection_) throw std::runtime_error("cannot open the X display " + displayName);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection_->display(), &event, &error, &major, &minor)) {
    throw std::runtime_error("the X server has no XTEST extension");
  }
  XDisplayKeycodes(connection_->display(), &minKeycode_, &maxKeycode_);
  loadKeymap();
  const auto now = std::chrono::steady_clock::now() - spareReuseDelay;
  for (int code = minKeycode_ + 1; code <= maxKeycode_; ++code) {
    bool empty = true;
    for (int level = 0; level < symsPerCode_; ++level) {
      if (keymap_[std::size_t(code - minKeycode_) * symsPerCode_ + level] != NoSymbol) empty = false;
    }
    if (empty) spares_.push_back({static_cast<KeyCode>(code), 0, now});
  }
}

X11EventPoster::~X11EventPoster() {
  std::lock_guard lock(mutex_);
  Display* dpy = connection_->display();
  ErrorTrap trap(dpy);
  for (const auto& [code, held] : held_) XTestFakeKeyEvent(dpy, held.stroke.code, False, CurrentTime);
  held_.clear();
  // Give the spare keycodes back empty.
  loadKeymap();
  for (const Spare& spare : spares_) {
    if (spare.keysym == 0 || !spareIsOurs(spare)) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, spare.code, 2, none, 1);
  }
}

void X11EventPoster::loadKeymap() {
  const int count = maxKeycode_ - minKeycode_ + 1;
  int perCode = 0;
  KeySym* syms = XGetKeyboardMapping(connection_->display(), static_cast<KeyCode>(minKeycode_), count, &perCode);
  keymap_.clear();
  symsPerCode_ = 0;
  if (!syms) return;
  keymap_.assign(syms, syms + std::size_t(count) * perCode);
  symsPerCode_ = perCode;
  XFree(syms);
}

std::optional<X11EventPoster::KeyStroke> X11EventPoster::keyFor(unsigned long keysym) {
  // The first two symbols of a key are its plain and shifted characters
  // (first group); an unshifted match wins.
  for (int level = 0; level < std::min(symsPerCode_, 2); ++level) {
    for (int code = minKeycode_; code <= maxKeycode_; ++code) {
      if (keymap_[std::size_t(code - minKeycode_) * symsPerCode_ + level] == keysym) {
        return KeyStroke{static_cast<KeyCode>(code), level == 1};
      }
    }
  }
  return std::nullopt;
}

bool X11EventPoster::spareIsOurs(const Spare& spare) const {
  // Empty, or still holding what we put there (another program may have
  // taken the key since).
  const std::size_t base = std::size_t(spare.code - minKeycode_) * symsPerCode_;
  for (int level = 0; level < symsPerCode_; ++level) {
    const KeySym sym = keymap_[base + level];
    if (sym != NoSymbol && sym != spare.keysym) return false;
  }
  return true;
}

std::optional<X11EventPoster::KeyStroke> X11EventPoster::spareKeyFor(unsigned long keysym) {
  const auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(spares_.begin(), spares_.end(),
                         [&](const Spare& s) { return s.keysym == keysym && spareIsOurs(s); });
  if (it == spares_.end()) {
    it = spares_.end();
    for (auto candidate = spares_.begin(); candidate != spares_.end(); ++candidate) {
      if (spareIsOurs(*candidate) && (it == spares_.end() || candidate->used < it->used)) it = candidate;
    }
    if (it == spares_.end()) return std::nullopt;
    if (now < it->used + spareReuseDelay) std::this_thread::sleep_until(it->used + spareReuseDelay);
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(connection_->display(), it->code, 2, syms, 1);
    XSync(connection_->display(), False);
    it->keysym = keysym;
    loadKeymap();
  }
  it->used = std::chrono::steady_clock::now();
  return KeyStroke{it->code, false};
}

void X11EventPoster::setModifiers(std::uint64_t flags, bool down) {
  Display* dpy = connection_->display();
  auto press = [&](unsigned long keysym) {
    if (auto stroke = keyFor(keysym)) XTestFakeKeyEvent(dpy, stroke->code, down, CurrentTime);
  };
  if (down) {
    for (const auto& m : modifierKeys) {
      if (flags & m.flag) press(m.keysym);
    }
  } else {
    for (auto it = std::rbegin(modifierKeys); it != std::rend(modifierKeys); ++it) {
      if (flags & it->flag) press(it->keysym);
    }
  }
}

bool X11EventPoster::post(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  ErrorTrap trap(connection_->display());
  bool posted = std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseEvent>) {
          return postMouse(e);
        } else if constexpr (std::is_same_v<T, ScrollWheelEvent>) {
          return postWheel(e);
        } else {
          return postKey(e);
        }
      },
      event);
  return trap.sync() == 0 && posted;
}

bool X11EventPoster::postMouse(const MouseEvent& event) {
  if (!std::isfinite(event.x) || !std::isfinite(event.y)) return false;
  Display* dpy = connection_->display();
  const int x = static_cast<int>(std::lround(std::clamp(event.x, -32768.0, 32767.0)));
  const int y = static_cast<int>(std::lround(std::clamp(event.y, -32768.0, 32767.0)));
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
  switch (event.type) {
    case MouseEventType::leftMouseDown:
      XTestFakeButtonEvent(dpy, Button1, True, CurrentTime);
      break;
    case MouseEventType::leftMouseUp:
      XTestFakeButtonEvent(dpy, Button1, False, CurrentTime);
      break;
    case MouseEventType::rightMouseDown:
      XTestFakeButtonEvent(dpy, Button3, True, CurrentTime);
      break;
    case MouseEventType::rightMouseUp:
      XTestFakeButtonEvent(dpy, Button3, False, CurrentTime);
      break;
    case MouseEventType::mouseMoved:
    case MouseEventType::leftMouseDragged:
      break;
    default:
      return false;
  }
  return true;
}

bool X11EventPoster::postWheel(const ScrollWheelEvent& event) {
  Display* dpy = connection_->display();
  auto steps = [&](WheelAccumulator& accumulator, std::int32_t value) {
    if (event.unit == ScrollUnit::line) {
      return std::clamp<std::int32_t>(value, -WheelAccumulator::maxStepsPerEvent, WheelAccumulator::maxStepsPerEvent);
    }
    return accumulator.steps(value);
  };
  auto click = [&](unsigned button, int count) {
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  };
  // Positive values scroll up and left: buttons 4 and 6.
  const int vertical = steps(vertical_, event.wheel1);
  const int horizontal = steps(horizontal_, event.wheel2);
  click(vertical > 0 ? 4 : 5, std::abs(vertical));
  click(horizontal > 0 ? 6 : 7, std::abs(horizontal));
  return true;
}

bool X11EventPoster::typeText(const std::u16string& text) {
  Display* dpy = connection_->display();
  for (char32_t cp : decodeUTF16(text)) {
    auto keysym = keysymForCharacter(cp);
    if (!keysym) continue;
    auto stroke = keyFor(*keysym);
    if (!stroke) stroke = spareKeyFor(*keysym);
    if (!stroke) return false;
    auto shift = keyFor(XK_Shift_L);
    if (stroke->shift && shift) XTestFakeKeyEvent(dpy, shift->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, stroke->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, stroke->code, False, CurrentTime);
    if (stroke->shift && shift) XTestFakeKeyEvent(dpy, shift->code, False, CurrentTime);
    // Let the server deliver each character before a later one may need
    // the keymap changed.
    XSync(dpy, False);
  }
  return true;
}

bool X11EventPoster::postKey(const KeyboardEvent& event) {
  Display* dpy = connection_->display();
  loadKeymap();  // another program may have changed it
  if (event.keyDown && !event.unicodeString.empty()) {
    // Text: typed whole on the key-down; the key-up that follows has nothing
    // held to release.
    return typeText(event.unicodeString);
  }
  if (!event.keyDown) {
    auto it = held_.find(event.keyCode);
    if (it == held_.end()) return true;  // nothing of ours is down
    XTestFakeKeyEvent(dpy, it->second.stroke.code, False, CurrentTime);
    setModifiers(it->second.flags, false);
    held_.erase(it);
    return true;
  }
  auto keysym = keysymForKeyCode(event.keyCode);
  if (!keysym) return false;
  // A symbol the keymap has only on a shifted level (keypad digits, whose
  // shifted level depends on the keymap's key types) gets a key of its own.
  auto stroke = keyFor(*keysym);
  if (!stroke || stroke->shift) stroke = spareKeyFor(*keysym);
  if (!stroke) return false;
  if (held_.contains(event.keyCode)) {
    // A repeat of a held key: release it first, so the pair stays balanced.
    XTestFakeKeyEvent(dpy, held_[event.keyCode].stroke.code, False, CurrentTime);
    setModifiers(held_[event.keyCode].flags, false);
  }
  const std::uint64_t flags = event.flags;
  setModifiers(flags, true);
  XTestFakeKeyEvent(dpy, stroke->code, True, CurrentTime);
  held_[event.keyCode] = Held{*stroke, flags};
  return true;
}

}  // namespace corvane::platform::x11
