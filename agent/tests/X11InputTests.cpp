// Input of the X11 backend reaching a real X window on a private Xvfb
// desktop, posted through the agent's input injector.

#include <gtest/gtest.h>

#include <thread>
#include <X11/keysym.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "CorvaneAgent/InputInjector.h"
#include "SuiteSetUp.h"
#include "VirtualDesktop.h"
#include "X11TestWindow.h"
#include "platform/Platform.h"
#include "platform/x11/X11Input.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::VirtualDesktop;
using testing_support::X11TestWindow;

class X11InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite.run([] {
      desktop = new VirtualDesktop();
      X11TestWindow::waitForWindowManager();
      appPID = desktop->launch({"sleep", "600"});
      platform = new platform::Platform(platform::makePlatform("x11", {{"corvane-tests"}}));
    });
  }
  static void TearDownTestSuite() {
    delete platform;
    delete desktop;
    platform = nullptr;
    desktop = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(suite.ready()) << suite.error();
    window = std::make_unique<X11TestWindow>(
        X11TestWindow::Options{"Input", "input", "Input", appPID, 200, 150, 400, 300, {}});
    platform->applications->activate(appPID);
    ASSERT_TRUE(window->pumpUntil([&] { return window->focused(); }, 5000ms));
    // The window manager may still be placing the window after it took the
    // focus: input is aimed only once the window has stayed put a while.
    auto placed = origin();
    int still = 0;
    ASSERT_TRUE(window->pumpUntil(
        [&] {
          std::this_thread::sleep_for(20ms);
          auto now = origin();
          still = now == placed ? still + 1 : 0;
          placed = now;
          return still >= 10;
        },
        10000ms));
    injector = std::make_unique<InputInjector>(platform->events, platform->accessibility,
                                               InputInjectorOptions{std::chrono::milliseconds(1)});
  }

  void run(Task<void> op) {
    asio::co_spawn(io, std::move(op), asio::detached);
    io.run();
    io.restart();
  }

  // The window's top-left corner in root coordinates.
  std::pair<int, int> origin() {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(window->display(), window->id(), DefaultRootWindow(window->display()), 0, 0, &x, &y,
                          &child);
    return {x, y};
  }

  static inline testing_support::SuiteSetUp suite;
  static inline VirtualDesktop* desktop = nullptr;
  static inline platform::Platform* platform = nullptr;
  static inline pid_t appPID = 0;
  asio::io_context io;
  std::unique_ptr<X11TestWindow> window;
  std::unique_ptr<InputInjector> injector;
};

TEST_F(X11InputTest, TypedTextOfAnyScriptArrives) {
  run(injector->typeText("Hi é 日本\n"));
  EXPECT_TRUE(window->pumpUntil([&] { return window->text() == "Hi é 日本\n"; }, 5000ms)) << window->text();
  // The same characters again reuse their keys.
  run(injector->typeText("本é"));
  EXPECT_TRUE(window->pumpUntil([&] { return window->text() == "Hi é 日本\n本é"; }, 5000ms)) << window->text();
}

TEST_F(X11InputTest, KeystrokesCarryTheirKeysAndModifiers) {
  struct Case {
    std::int64_t code;
    std::vector<std::string> modifiers;
    KeySym keysym;
    unsigned state;  // modifier bits that must be set
  };
  const Case cases[] = {
      {0, {}, XK_a, 0},
      {0, {"shift"}, XK_A, ShiftMask},
      {8, {"ctrl"}, XK_c, ControlMask},
      {9, {"cmd"}, XK_v, Mod4Mask},
      {36, {}, XK_Return, 0},
      {51, {}, XK_BackSpace, 0},
      {117, {}, XK_Delete, 0},
      {123, {"alt"}, XK_Left, Mod1Mask},
      {96, {}, XK_F5, 0},
      {111, {}, XK_F12, 0},
      {116, {}, XK_Prior, 0},
      {83, {}, XK_KP_1, 0},
  };
  for (const Case& c : cases) run(injector->keystroke(c.code, c.modifiers));
  ASSERT_TRUE(window->pumpUntil([&] { return window->keys().size() >= std::size(cases); }, 5000ms))
      << window->keys().size();
  // Modifier keys show up as presses of their own; the others in order.
  std::vector<std::pair<KeySym, unsigned>> keys;
  for (const auto& key : window->keys()) {
    if (!IsModifierKey(key.first)) keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), std::size(cases));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].first, cases[i].keysym) << "key code " << cases[i].code;
    EXPECT_EQ(keys[i].second & cases[i].state, cases[i].state) << "key code " << cases[i].code;
  }
  // Nothing stays held: a plain key afterwards has no modifiers.
  run(injector->keystroke(0, {}));
  ASSERT_TRUE(window->pumpUntil([&] { return window->keys().back().first == XK_a; }, 5000ms));
  EXPECT_EQ(window->keys().back().second & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u);
}

TEST_F(X11InputTest, ClicksScrollsAndDragsArriveWhereAimed) {
  auto [x, y] = origin();
  // Each gesture is seen by the window before the next one starts, as a
  // phone's are: the window manager may hold a press for a moment (its
  // click-to-focus grab) and replay it after later pointer motion.
  auto gesture = [&](Task<void> op, std::size_t pressesAfter) {
    run(std::move(op));
    ASSERT_TRUE(window->pumpUntil([&] { return window->presses().size() >= pressesAfter; }, 5000ms))
        << window->presses().size();
  };
  gesture(injector->click(x + 50, y + 60), 1);
  gesture(injector->rightClick(x + 70, y + 80), 2);
  gesture(injector->doubleClick(x + 90, y + 100), 4);
  gesture(injector->scroll(x + 10, y + 10, 0, -120), 7);  // three steps down
  gesture(injector->scroll(x + 10, y + 10, 80, 0), 9);    // two steps left
  gesture(injector->drag(x + 200, y + 200, x + 250, y + 220), 10);
  ASSERT_EQ(window->presses().size(), 10u);
  std::vector<unsigned> buttons;
  for (const auto& press : window->presses()) buttons.push_back(press.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 3, 1, 1, 5, 5, 5, 6, 6, 1}));
  const auto& p = window->presses();
  EXPECT_EQ(std::make_pair(p[0].x, p[0].y), std::make_pair(50, 60));
  EXPECT_EQ(std::make_pair(p[1].x, p[1].y), std::make_pair(70, 80));
  EXPECT_EQ(std::make_pair(p[2].x, p[2].y), std::make_pair(90, 100));
  EXPECT_EQ(std::make_pair(p[9].x, p[9].y), std::make_pair(200, 200));
}

TEST(X11WheelTest, PixelDeltasBecomeWheelSteps) {
  platform::x11::WheelAccumulator wheel;
  EXPECT_EQ(wheel.steps(100), 2);   // 20 px carried
  EXPECT_EQ(wheel.steps(20), 1);    // 40 px: one more step
  EXPECT_EQ(wheel.steps(30), 0);    // 30 px carried
  EXPECT_EQ(wheel.steps(-10), 0);   // turning around drops what was carried
  EXPECT_EQ(wheel.steps(-30), -1);
  EXPECT_EQ(wheel.steps(std::numeric_limits<std::int32_t>::max()), 100);  // bounded
  EXPECT_EQ(wheel.steps(std::numeric_limits<std::int32_t>::min()), -100);
  EXPECT_EQ(wheel.steps(0), 0);
}

TEST_F(X11InputTest, SpareKeysAreGivenBackAndUnknownKeyCodesPostNothing) {
  Display* d = window->display();
  auto mapped = [&](KeySym keysym) {
    XSync(d, False);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; i < (max - min + 1) * per; ++i) found = found || syms[i] == keysym;
    XFree(syms);
    return found;
  };
  const KeySym han = 0x01000000 | 0x6F22;  // 漢
  {
    platform::x11::X11EventPoster poster(desktop->display());
    platform::KeyboardEvent key;
    key.unicodeString = u"漢";
    ASSERT_TRUE(poster.post(key));
    EXPECT_TRUE(mapped(han));
    EXPECT_TRUE(window->pumpUntil([&] { return window->text() == "漢"; }, 5000ms)) << window->text();
    platform::KeyboardEvent unknown;
    unknown.keyCode = 0xFFFF;
    EXPECT_FALSE(poster.post(unknown));
  }
  EXPECT_FALSE(mapped(han));
}

}  // namespace
}  // namespace corvane
