#include "CorvaneAgent/InputInjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/Accessibility.h"
#include "platform/sim/SimDesktop.h"

namespace corvane {
namespace {

using platform::InputEvent;
using platform::KeyboardEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::ScrollWheelEvent;
namespace sim = platform::sim;
namespace flags = platform::eventFlags;

// Screen points of the sim's widgets: window origin plus the widget's centre.
constexpr double incrementX = 640 + 20 + 60, incrementY = 140 + 140 + 16;
constexpr double notesTextX = 100 + 12 + 100, notesTextY = 100 + 36 + 100;

MouseEvent mouse(MouseEventType type, double x, double y, MouseButton button = MouseButton::left,
                 std::int64_t clickState = 1) {
  MouseEvent event;
  event.type = type;
  event.x = x;
  event.y = y;
  event.button = button;
  event.clickState = clickState;
  return event;
}

KeyboardEvent key(std::uint16_t code, bool down, std::uint64_t eventFlags = 0, std::u16string unicode = {}) {
  KeyboardEvent event;
  event.keyCode = code;
  event.keyDown = down;
  event.flags = eventFlags;
  event.unicodeString = std::move(unicode);
  return event;
}

class InputInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimDesktop> desktop = sim::SimDesktop::create();
  platform::Platform services = desktop->platform();
  InputInjector injector{services.events, services.accessibility};
  asio::io_context io;

  // Runs the coroutine to its end on the test's io_context; rethrows its error.
  void run(Task<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr error) { failure = error; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
  }

  // The events posted since the last call.
  std::vector<InputEvent> newEvents() {
    auto all = desktop->postedEvents();
    std::vector<InputEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  void focusNotes() {
    run(injector.click(notesTextX, notesTextY));
    ASSERT_TRUE(desktop->notesTextFocused());
    newEvents();
  }

  platform::AXElementRef incrementButton() {
    auto& ax = *services.accessibility;
    auto window = platform::findWindowElement(ax, sim::counterPID, sim::counterWindowID);
    auto children = platform::readElements(ax, window, platform::ax::children);
    if (!children) return nullptr;
    for (const auto& child : *children) {
      if (platform::readString(ax, child, platform::ax::identifier) == "counter.increment") return child;
    }
    return nullptr;
  }

 private:
  std::size_t seen_ = 0;
};

TEST_F(InputInjectorTest, ClickPressesTheButtonUnderThePoint) {
  const int before = desktop->count();
  run(injector.click(incrementX, incrementY));
  EXPECT_EQ(desktop->count(), before + 1);
  EXPECT_EQ(newEvents(), (std::vector<InputEvent>{mouse(MouseEventType::leftMouseDown, incrementX, incrementY),
                                                  mouse(MouseEventType::leftMouseUp, incrementX, incrementY)}));
}

TEST_F(InputInjectorTest, DoubleAndRightClickPostTheirEventsInOrder) {
  run(injector.doubleClick(300, 200));
  EXPECT_EQ(newEvents(), (std::vector<InputEvent>{
                             mouse(MouseEventType::leftMouseDown, 300, 200, MouseButton::left, 1),
                             mouse(MouseEventType::leftMouseUp, 300, 200, MouseButton::left, 1),
                             mouse(MouseEventType::leftMouseDown, 300, 200, MouseButton::left, 2),
                             mouse(MouseEventType::leftMouseUp, 300, 200, MouseButton::left, 2),
                         }));
  const int before = desktop->count();
  run(injector.rightClick(incrementX, incrementY));
  EXPECT_EQ(desktop->count(), before) << "a right click presses nothing";
  EXPECT_EQ(newEvents(),
            (std::vector<InputEvent>{mouse(MouseEventType::rightMouseDown, incrementX, incrementY, MouseButton::right),
                                     mouse(MouseEventType::rightMouseUp, incrementX, incrementY, MouseButton::right)}));
}

TEST_F(InputInjectorTest, TypedTextReachesNotesOneCharacterAtATime) {
  focusNotes();
  // "e" + combining acute is one character; the thumbs-up with a skin tone is
  // one character of four UTF-16 units.
  run(injector.typeText("ae\u0301\U0001F44D\U0001F3FD"));
  EXPECT_EQ(desktop->notesText(), "ae\u0301\U0001F44D\U0001F3FD");
  EXPECT_EQ(newEvents(), (std::vector<InputEvent>{
                             key(0, true, 0, u"a"), key(0, false),
                             key(0, true, 0, u"e\u0301"), key(0, false),
                             key(0, true, 0, u"\U0001F44D\U0001F3FD"), key(0, false),
                         }));
  run(injector.typeText(""));
  EXPECT_TRUE(newEvents().empty());
}

TEST_F(InputInjectorTest, DeleteAndModifiedKeystrokesActOnNotes) {
  focusNotes();
  run(injector.typeText("xyz"));
  run(injector.keystroke(51, {}));
  EXPECT_EQ(desktop->notesText(), "xy");
  run(injector.keystroke(0, {"SHIFT"}));
  run(injector.keystroke(0, {"Cmd"}));  // a shortcut types nothing
  EXPECT_EQ(desktop->notesText(), "xyA");
}

TEST_F(InputInjectorTest, KeystrokeCarriesExactlyTheNamedModifiers) {
  struct Case {
    std::vector<std::string> names;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {{}, 0},
      {{"cmd", "SHIFT"}, flags::command | flags::shift},
      {{"Command", "cmd", "Shift"}, flags::command | flags::shift},
      {{"opt", "Option", "ALT"}, flags::alternate},
      {{"ctrl", "control"}, flags::control},
      {{"hyper", "fn", ""}, 0},
      {{"cmd", "shift", "alt", "ctrl"}, flags::command | flags::shift | flags::alternate | flags::control},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputInjector::modifierFlags(c.names), c.flags);
    run(injector.keystroke(122, c.names));
    EXPECT_EQ(newEvents(), (std::vector<InputEvent>{key(122, true, c.flags), key(122, false, c.flags)}));
  }
}

TEST_F(InputInjectorTest, KeyCodesOutsideSixteenBitsAreDroppedNotWrapped) {
  for (std::int64_t code : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 51},
                            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    run(injector.keystroke(code, {"shift"}));
    EXPECT_TRUE(newEvents().empty()) << code;
  }
  run(injector.keystroke(65535, {}));
  EXPECT_EQ(newEvents(), (std::vector<InputEvent>{key(65535, true), key(65535, false)}));
}

TEST_F(InputInjectorTest, ScrollTruncatesAndClampsDeltasAndDropsNaN) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  struct Case {
    double deltaX, deltaY;
    std::int32_t wheel1, wheel2;
  };
  const Case cases[] = {
      {-2.5, 3.9, 3, -2},
      {0.99, -0.99, 0, 0},
      {1e12, -1e12, lo, hi},
      {4294967296.0 + 7, 2147483648.0, hi, hi},  // would wrap to 7 and lo
      {-inf, inf, hi, lo},
  };
  for (const auto& c : cases) {
    run(injector.scroll(40, 50, c.deltaX, c.deltaY));
    ScrollWheelEvent wheel;
    wheel.wheel1 = c.wheel1;
    wheel.wheel2 = c.wheel2;
    EXPECT_EQ(newEvents(), (std::vector<InputEvent>{mouse(MouseEventType::mouseMoved, 40, 50), wheel}))
        << c.deltaX << ", " << c.deltaY;
  }
  run(injector.scroll(40, 50, std::nan(""), 3));
  run(injector.scroll(40, 50, 3, -std::nan("")));
  EXPECT_TRUE(newEvents().empty());
}

TEST_F(InputInjectorTest, DragMovesInTenStepsAndCarriesAWindowByItsTitleBar) {
  run(injector.drag(0, 0, 100, 50));
  auto events = newEvents();
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events.front(), InputEvent(mouse(MouseEventType::leftMouseDown, 0, 0)));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(events[i], InputEvent(mouse(MouseEventType::leftMouseDragged, 10.0 * i, 5.0 * i))) << i;
  }
  EXPECT_EQ(events.back(), InputEvent(mouse(MouseEventType::leftMouseUp, 100, 50)));

  const auto before = desktop->windowFrame(sim::counterWindowID);
  run(injector.drag(700, 150, 730, 190));  // inside Counter's title bar
  const auto after = desktop->windowFrame(sim::counterWindowID);
  ASSERT_TRUE(before && after);
  EXPECT_DOUBLE_EQ(after->x, before->x + 30);
  EXPECT_DOUBLE_EQ(after->y, before->y + 40);
}

TEST_F(InputInjectorTest, OperationsStartedTogetherNeverInterleave) {
  asio::co_spawn(io, injector.drag(0, 0, 100, 50), asio::detached);
  asio::co_spawn(io, injector.click(5, 5), asio::detached);
  asio::co_spawn(io, injector.typeText("ab"), asio::detached);
  io.run();
  io.restart();
  auto events = newEvents();
  ASSERT_EQ(events.size(), 12u + 2u + 4u);
  // Every work item's events are contiguous: find the drag's down and check
  // that the next eleven events are its own.
  std::size_t start = 0;
  while (start < events.size() &&
         events[start] != InputEvent(mouse(MouseEventType::leftMouseDown, 0, 0))) {
    ++start;
  }
  ASSERT_LE(start + 12, events.size());
  for (std::size_t i = start + 1; i < start + 11; ++i) {
    const auto* m = std::get_if<MouseEvent>(&events[i]);
    ASSERT_TRUE(m && m->type == MouseEventType::leftMouseDragged) << i;
  }
  EXPECT_EQ(events[start + 11], InputEvent(mouse(MouseEventType::leftMouseUp, 100, 50)));
}

TEST_F(InputInjectorTest, PerformActionPressesOrReportsTheRefusal) {
  auto button = incrementButton();
  ASSERT_TRUE(button);
  const int before = desktop->count();
  run(injector.performAction("AXPress", button));
  EXPECT_EQ(desktop->count(), before + 1);

  try {
    run(injector.performAction("AXShowMenu", button));
    FAIL() << "expected actionFailed";
  } catch (const InputError& error) {
    EXPECT_EQ(error, InputError::actionFailed("AXUIElementPerformAction returned 5 for AXShowMenu"));
    EXPECT_STREQ(error.what(), R"(actionFailed("AXUIElementPerformAction returned 5 for AXShowMenu"))");
  }

  desktop->setActionError("AXPress", platform::AXError::cannotComplete);
  EXPECT_THROW(run(injector.performAction("AXPress", button)), InputError);
  EXPECT_EQ(desktop->count(), before + 1);
  try {
    run(injector.performAction("AXPress", nullptr));
    FAIL() << "expected actionFailed";
  } catch (const InputError& error) {
    EXPECT_EQ(error.payload(), "AXUIElementPerformAction returned 2 for AXPress");
  }
}

TEST(InputInjectorCharacters, SplitsTextIntoUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::vector<std::u16string> characters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {u"a", u"b"}},
      {"\r\n\n", {u"\r\n", u"\n"}},
      {"e\u0301\u0302x", {u"e\u0301\u0302", u"x"}},
      // Flags pair their regional indicators two by two.
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EB",
       {u"\U0001F1EB\U0001F1F7", u"\U0001F1E9\U0001F1EA", u"\U0001F1EB"}},
      // A family joined by zero-width joiners is one character.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", {u"\U0001F468\u200D\U0001F469\u200D\U0001F467", u"!"}},
      {"\u2764\uFE0F", {u"\u2764\uFE0F"}},
      // Hangul jamo compose one syllable.
      {"\u1100\u1161\u11A8\uAC00", {u"\u1100\u1161\u11A8", u"\uAC00"}},
      // Invalid UTF-8: a stray continuation byte and a truncated sequence.
      {"a\x80z\xE2\x82", {u"a", u"\uFFFD", u"z", u"\uFFFD", u"\uFFFD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(InputInjector::characters(c.text), c.characters) << c.text;
}

}  // namespace
}  // namespace corvane
