#include "CorvaneAgent/InputInjector.h"

#include <pthread.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/Accessibility.h"
#include "platform/Events.h"

namespace corvane {
namespace {

using platform::InputEvent;
using platform::KeyboardEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::ScrollUnit;
using platform::ScrollWheelEvent;

constexpr int dragSteps = 10;

MouseEvent mouse(MouseEventType type, double x, double y, MouseButton button, std::int64_t clickState = 1) {
  MouseEvent event;
  event.type = type;
  event.x = x;
  event.y = y;
  event.button = button;
  event.clickState = clickState;
  return event;
}

// ---- text segmentation -----------------------------------------------------------

std::u32string decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.push_back(cp);
      i += length;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The grapheme break classes this segmentation distinguishes. The tables
// cover the combining marks, joiners, emoji modifiers and pictographs that
// phones actually send; anything else stands alone.
enum class Break { other, cr, lf, control, extend, zwj, regionalIndicator, pictographic, l, v, t, lv, lvt };

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range extendRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0903},
    {0x093A, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20FF},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F},
    {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

constexpr Range pictographicRanges[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
    {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
    {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2}, {0x25AA, 0x25AB},
    {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x27BF}, {0x2934, 0x2935},
    {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x3030, 0x3030},
    {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1F1E5}, {0x1F200, 0x1F3FA},
    {0x1F400, 0x1FAFF},
};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t cp) {
  for (const auto& r : ranges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

Break breakClass(char32_t cp) {
  if (cp == U'\r') return Break::cr;
  if (cp == U'\n') return Break::lf;
  if (cp == 0x200D) return Break::zwj;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return Break::control;
  if (cp >= 0x1F1E6 && cp <= 0x1F1FF) return Break::regionalIndicator;
  if (inRanges(extendRanges, cp)) return Break::extend;
  if (inRanges(pictographicRanges, cp)) return Break::pictographic;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0xA960 && cp <= 0xA97C)) return Break::l;
  if ((cp >= 0x1160 && cp <= 0x11A7) || (cp >= 0xD7B0 && cp <= 0xD7C6)) return Break::v;
  if ((cp >= 0x11A8 && cp <= 0x11FF) || (cp >= 0xD7CB && cp <= 0xD7FB)) return Break::t;
  if (cp >= 0xAC00 && cp <= 0xD7A3) return (cp - 0xAC00) % 28 == 0 ? Break::lv : Break::lvt;
  return Break::other;
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------------

std::uint64_t InputInjector::modifierFlags(const std::vector<std::string>& modifiers) {
  std::uint64_t flags = 0;
  for (const auto& name : modifiers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cmd" || lower == "command") {
      flags |= platform::eventFlags::command;
    } else if (lower == "shift") {
      flags |= platform::eventFlags::shift;
    } else if (lower == "opt" || lower == "option" || lower == "alt") {
      flags |= platform::eventFlags::alternate;
    } else if (lower == "ctrl" || lower == "control") {
      flags |= platform::eventFlags::control;
    }
  }
  return flags;
}

std::optional<std::int32_t> InputInjector::wheelValue(double delta) {
  if (std::isnan(delta)) return std::nullopt;
  const double truncated = std::trunc(delta);
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  if (truncated <= static_cast<double>(lowest)) return lowest;
  if (truncated >= static_cast<double>(highest)) return highest;
  return static_cast<std::int32_t>(truncated);
}

std::vector<std::u16string> InputInjector::characters(std::string_view utf8) {
  const std::u32string cps = decodeUTF8(utf8);
  std::vector<std::u16string> clusters;
  Break previous = Break::other;
  bool afterPictographicZWJ = false;  // ExtPict Extend* ZWJ just seen
  bool inPictographic = false;        // ExtPict Extend* just seen
  int regionalRun = 0;                // regional indicators ending the cluster
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const Break current = breakClass(cps[i]);
    bool join = false;
    if (i > 0) {
      if (previous == Break::cr && current == Break::lf) {
        join = true;
      } else if (previous == Break::cr || previous == Break::lf || previous == Break::control ||
                 current == Break::cr || current == Break::lf || current == Break::control) {
        join = false;
      } else if (previous == Break::l &&
                 (current == Break::l || current == Break::v || current == Break::lv || current == Break::lvt)) {
        join = true;
      } else if ((previous == Break::lv || previous == Break::v) && (current == Break::v || current == Break::t)) {
        join = true;
      } else if ((previous == Break::lvt || previous == Break::t) && current == Break::t) {
        join = true;
      } else if (current == Break::extend || current == Break::zwj) {
        join = true;
      } else if (afterPictographicZWJ && current == Break::pictographic) {
        join = true;
      } else if (previous == Break::regionalIndicator && current == Break::regionalIndicator) {
        join = regionalRun % 2 == 1;
      }
    }
    if (!join || clusters.empty()) clusters.emplace_back();
    appendUTF16(clusters.back(), cps[i]);

    // State for the rules that look further back than one code point.
    if (current == Break::pictographic) {
      inPictographic = true;
      afterPictographicZWJ = false;
    } else if (current == Break::extend && inPictographic) {
      afterPictographicZWJ = false;
    } else if (current == Break::zwj && inPictographic) {
      afterPictographicZWJ = true;
      inPictographic = false;
    } else {
      inPictographic = false;
      afterPictographicZWJ = false;
    }
    regionalRun = current == Break::regionalIndicator ? (join ? regionalRun + 1 : 1) : 0;
    previous = current;
  }
  return clusters;
}

// ---- the injector ----------------------------------------------------------------

InputInjector::InputInjector(std::shared_ptr<platform::EventPoster> events,
                             std::shared_ptr<platform::AccessibilityService> accessibility,
                             InputInjectorOptions options)
    : events_(std::move(events)),
      accessibility_(std::move(accessibility)),
      options_(options),
      queueContext_(1),
      queueWork_(asio::make_work_guard(queueContext_)),
      queueExecutor_(queueContext_.get_executor()) {
  queueThread_ = std::thread([this] {
    // Thread names are limited to 15 characters; the label's tail names it.
    const std::string_view label = queueLabel;
    const std::string name(label.substr(label.size() > 15 ? label.size() - 15 : 0));
    pthread_setname_np(pthread_self(), name.c_str());
    queueContext_.run();
  });
}

InputInjector::~InputInjector() {
  queueWork_.reset();
  if (queueThread_.joinable()) queueThread_.join();
}

// Each public operation starts one work item on the queue; the work item is a
// coroutine that does all of its platform calls without waiting, so it runs
// from start to end on the queue's thread.

Task<void> InputInjector::click(double screenX, double screenY) {
  co_await call(queue(), [](InputInjector* self, double x, double y) -> Task<void> {
    const std::array<InputEvent, 2> events = {
        mouse(MouseEventType::leftMouseDown, x, y, MouseButton::left),
        mouse(MouseEventType::leftMouseUp, x, y, MouseButton::left),
    };
    for (const auto& event : events) self->events_->post(event);
    co_return;
  }(this, screenX, screenY));
}

Task<void> InputInjector::doubleClick(double screenX, double screenY) {
  co_await call(queue(), [](InputInjector* self, double x, double y) -> Task<void> {
    const std::array<InputEvent, 4> events = {
        mouse(MouseEventType::leftMouseDown, x, y, MouseButton::left, 1),
        mouse(MouseEventType::leftMouseUp, x, y, MouseButton::left, 1),
        mouse(MouseEventType::leftMouseDown, x, y, MouseButton::left, 2),
        mouse(MouseEventType::leftMouseUp, x, y, MouseButton::left, 2),
    };
    for (const auto& event : events) self->events_->post(event);
    co_return;
  }(this, screenX, screenY));
}

Task<void> InputInjector::rightClick(double screenX, double screenY) {
  co_await call(queue(), [](InputInjector* self, double x, double y) -> Task<void> {
    const std::array<InputEvent, 2> events = {
        mouse(MouseEventType::rightMouseDown, x, y, MouseButton::right),
        mouse(MouseEventType::rightMouseUp, x, y, MouseButton::right),
    };
    for (const auto& event : events) self->events_->post(event);
    co_return;
  }(this, screenX, screenY));
}

Task<void> InputInjector::scroll(double screenX, double screenY, double deltaX, double deltaY) {
  const auto wheel1 = wheelValue(deltaY);
  const auto wheel2 = wheelValue(deltaX);
  // A NaN delta has no direction to clamp towards: the request is dropped.
  if (!wheel1 || !wheel2) co_return;
  co_await call(queue(), [](InputInjector* self, double x, double y, std::int32_t w1, std::int32_t w2) -> Task<void> {
    self->events_->post(mouse(MouseEventType::mouseMoved, x, y, MouseButton::left));
    ScrollWheelEvent wheel;
    wheel.unit = ScrollUnit::pixel;
    wheel.wheel1 = w1;
    wheel.wheel2 = w2;
    self->events_->post(wheel);
    co_return;
  }(this, screenX, screenY, *wheel1, *wheel2));
}

Task<void> InputInjector::drag(double startScreenX, double startScreenY, double endScreenX, double endScreenY) {
  co_await call(queue(), [](InputInjector* self, double x0, double y0, double x1, double y1) -> Task<void> {
    self->events_->post(mouse(MouseEventType::leftMouseDown, x0, y0, MouseButton::left));
    for (int i = 1; i <= dragSteps; ++i) {
      const double x = i == dragSteps ? x1 : x0 + (x1 - x0) * i / dragSteps;
      const double y = i == dragSteps ? y1 : y0 + (y1 - y0) * i / dragSteps;
      self->events_->post(mouse(MouseEventType::leftMouseDragged, x, y, MouseButton::left));
      // Holds the queue on purpose: the desktop sees a drag at human speed and
      // nothing else is injected in the middle of it.
      std::this_thread::sleep_for(self->options_.dragStepPause);
    }
    self->events_->post(mouse(MouseEventType::leftMouseUp, x1, y1, MouseButton::left));
    co_return;
  }(this, startScreenX, startScreenY, endScreenX, endScreenY));
}

Task<void> InputInjector::keystroke(std::int64_t keyCode, std::vector<std::string> modifiers) {
  // A key code the event cannot carry would become another key if wrapped or
  // clamped, so such a keystroke is dropped.
  if (keyCode < 0 || keyCode > 0xFFFF) co_return;
  const std::uint64_t flags = modifierFlags(modifiers);
  co_await call(queue(), [](InputInjector* self, std::uint16_t code, std::uint64_t flags) -> Task<void> {
    KeyboardEvent down;
    down.keyCode = code;
    down.keyDown = true;
    down.flags = flags;
    KeyboardEvent up = down;
    up.keyDown = false;
    self->events_->post(down);
    self->events_->post(up);
    co_return;
  }(this, static_cast<std::uint16_t>(keyCode), flags));
}

Task<void> InputInjector::typeText(std::string text) {
  for (auto& character : characters(text)) {
    co_await call(queue(), [](InputInjector* self, std::u16string unicode) -> Task<void> {
      KeyboardEvent down;
      down.keyCode = 0;
      down.keyDown = true;
      down.unicodeString = std::move(unicode);
      KeyboardEvent up;
      up.keyCode = 0;
      up.keyDown = false;
      self->events_->post(down);
      self->events_->post(up);
      co_return;
    }(this, std::move(character)));
  }
}

Task<void> InputInjector::performAction(std::string action, AXElementHandle element) {
  co_await call(queue(), [](InputInjector* self, std::string action, AXElementHandle element) -> Task<void> {
    const platform::AXError result = self->accessibility_->performAction(element, action);
    if (result != platform::AXError::success) {
      throw InputError::actionFailed("AXUIElementPerformAction returned " +
                                     std::to_string(static_cast<std::int32_t>(result)) + " for " + action);
    }
    co_return;
  }(this, std::move(action), std::move(element)));
}

}  // namespace corvane
