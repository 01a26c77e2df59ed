// The X11 backend's window list, applications, window actions and the
// services around them, on a private Xvfb desktop with real windows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>

#include "CorvaneAgent/WindowManager.h"
#include "SuiteSetUp.h"
#include "TempDir.h"
#include "VirtualDesktop.h"
#include "X11TestWindow.h"
#include "platform/Platform.h"
#include "platform/ProcessSystem.h"
#include "platform/x11/X11Applications.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11WindowServer.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::VirtualDesktop;
using testing_support::X11TestWindow;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::optional<platform::WindowDescription> findWindow(platform::WindowServer& server, std::int64_t number) {
  auto list = server.copyWindowList();
  if (!list) return std::nullopt;
  for (auto& d : *list) {
    if (d.number == number) return d;
  }
  return std::nullopt;
}

class X11WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite.run([] {
      desktop = new VirtualDesktop();
      X11TestWindow::waitForWindowManager();
      // Stand-in processes that own the test windows: a window's pid must not
      // be this process's, whose windows the backend leaves out.
      appPID = desktop->launch({"sleep", "600"});
      otherPID = desktop->launch({"sleep", "600"});
      platform = new platform::Platform(platform::makePlatform("x11", {{"corvane-tests"}}));
    });
  }
  void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.error(); }
  static void TearDownTestSuite() {
    delete platform;
    platform = nullptr;
    delete desktop;
    desktop = nullptr;
  }

  static std::vector<unsigned long> twoIcons() {
    // A 2 x 2 icon, then a 4 x 4 one: opaque red with one half-transparent
    // blue pixel.
    std::vector<unsigned long> items = {2, 2, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 4, 4};
    for (int i = 0; i < 16; ++i) items.push_back(i == 5 ? 0x800000FFul : 0xFFFF0000ul);
    return items;
  }

  static inline testing_support::SuiteSetUp suite;
  static inline VirtualDesktop* desktop = nullptr;
  static inline platform::Platform* platform = nullptr;
  static inline pid_t appPID = 0;
  static inline pid_t otherPID = 0;
};

TEST_F(X11WindowTest, ListsRealWindowsFrontToBackWithTitlesOwnersAndBounds) {
  X11TestWindow first({"Première fenêtre", "first", "FirstApp", appPID, 60, 80, 300, 200, {}});
  X11TestWindow second({"Second", std::nullopt, std::nullopt, otherPID, 420, 90, 260, 180, {}});
  X11TestWindow own({"Agent panel", "corvane", "Corvane", static_cast<long>(::getpid()), 700, 100, 200, 150, {}});
  const pid_t xterm = desktop->launch({"xterm", "-T", "Terminal Title", "-geometry", "60x10+40+500"});

  platform::WindowServer& server = *platform->windowServer;
  ASSERT_TRUE(eventually([&] {
    auto list = server.copyWindowList();
    return list && std::any_of(list->begin(), list->end(), [&](auto& d) { return d.ownerPID == xterm; }) &&
           findWindow(server, static_cast<std::int64_t>(second.id()));
  }));

  auto a = findWindow(server, static_cast<std::int64_t>(first.id()));
  auto b = findWindow(server, static_cast<std::int64_t>(second.id()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "Première fenêtre");
  EXPECT_EQ(a->ownerName, "FirstApp");  // WM_CLASS class
  EXPECT_EQ(a->ownerPID, appPID);
  EXPECT_EQ(a->layer, 0);
  EXPECT_EQ(a->bounds->width, 300);
  EXPECT_EQ(a->bounds->height, 200);
  EXPECT_EQ(b->ownerName, "sleep");  // no WM_CLASS: the process name
  EXPECT_EQ(b->ownerPID, otherPID);
  // The agent's own windows are not listed.
  EXPECT_FALSE(findWindow(server, static_cast<std::int64_t>(own.id())));

  auto list = *server.copyWindowList();
  auto term = std::find_if(list.begin(), list.end(), [&](auto& d) { return d.ownerPID == xterm; });
  ASSERT_NE(term, list.end());
  EXPECT_EQ(term->name, "Terminal Title");
  EXPECT_EQ(term->ownerName, "XTerm");
  // Newest windows are in front.
  auto index = [&](Window id) {
    return std::find_if(list.begin(), list.end(), [&](auto& d) { return d.number == std::int64_t(id); }) - list.begin();
  };
  EXPECT_LT(index(second.id()), index(first.id()));

  // An unmapped window leaves the ordinary layer.
  XUnmapWindow(second.display(), second.id());
  XSync(second.display(), False);
  EXPECT_TRUE(eventually([&] {
    auto d = findWindow(server, static_cast<std::int64_t>(second.id()));
    return !d || d->layer != 0;
  }));
  VirtualDesktop::stop(xterm);
}

TEST_F(X11WindowTest, RunningApplicationsNamesBundleIdsIconsAndActivation) {
  X11TestWindow window({"Icon Window", "iconwin", "IconApp", appPID, 80, 80, 300, 200, twoIcons()});
  const pid_t xterm = desktop->launch({"xterm", "-T", "Term", "-geometry", "40x8+500+300"});
  platform::ApplicationRegistry& apps = *platform->applications;
  ASSERT_TRUE(eventually([&] { return apps.applicationWithPID(xterm).has_value(); }));

  auto term = apps.applicationWithPID(xterm);
  EXPECT_EQ(term->localizedName, "XTerm");
  EXPECT_EQ(term->bundleIdentifier, "debian-xterm");  // the desktop file naming StartupWMClass=XTerm
  auto mine = apps.applicationWithPID(appPID);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->localizedName, "IconApp");
  EXPECT_EQ(mine->bundleIdentifier, "IconApp");  // no desktop file: the WM_CLASS class
  EXPECT_FALSE(apps.applicationWithPID(999999));
  // Launch order: the stand-in process started before the terminal.
  auto all = apps.runningApplications();
  auto at = [&](std::int64_t pid) {
    return std::find_if(all.begin(), all.end(), [&](auto& app) { return app.pid == pid; }) - all.begin();
  };
  EXPECT_LT(at(appPID), at(xterm));

  // The largest icon, premultiplied BGRA.
  auto icon = apps.iconImage(appPID);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 4u);
  EXPECT_EQ(icon->height, 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->bgra.begin(), icon->bgra.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ((std::vector<std::uint8_t>(icon->bgra.begin() + 20, icon->bgra.begin() + 24)),
            (std::vector<std::uint8_t>{128, 0, 0, 128}));
  EXPECT_FALSE(apps.iconImage(999999));

  // Activation brings the window to the front and focuses it.
  ASSERT_TRUE(apps.activate(appPID));
  EXPECT_TRUE(eventually([&] {
    auto list = platform->windowServer->copyWindowList();
    return list && !list->empty() && list->front().number == std::int64_t(window.id());
  }));
  EXPECT_TRUE(window.pumpUntil([&] { return window.focused(); }, 5000ms));
  EXPECT_FALSE(apps.activate(999999));
  VirtualDesktop::stop(xterm);
}

TEST_F(X11WindowTest, MalformedIconPropertiesGiveNoIcon) {
  using platform::x11::X11Applications;
  // Sizes larger than the data, zero sizes, absurd sizes: nothing is read
  // past the items.
  const std::vector<std::vector<unsigned long>> bad = {
      {}, {4}, {4, 4, 1, 2, 3}, {0, 0}, {100000, 100000, 1}, {2, 0, 1, 2}};
  for (const auto& items : bad) EXPECT_FALSE(X11Applications::largestIcon(items)) << items.size();
  // A valid image before a truncated one still counts.
  auto icon = X11Applications::largestIcon({1, 1, 0xFFFFFFFF, 8, 8, 1});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 1u);
}

TEST_F(X11WindowTest, FocusPhoneFrameAndRestoreChangeTheRealGeometry) {
  X11TestWindow back({"Back", "back", "BackApp", otherPID, 300, 150, 500, 400, {}});
  X11TestWindow front({"Front", "front", "FrontApp", appPID, 350, 200, 400, 300, {}});
  auto server = std::dynamic_pointer_cast<platform::x11::X11WindowServer>(platform->windowServer);
  ASSERT_TRUE(server);
  ASSERT_TRUE(eventually([&] { return findWindow(*server, std::int64_t(back.id())).has_value(); }));

  // Focus through the window manager service: the back window comes forward.
  asio::io_context io;
  testing_support::TempDir icons("corvane-x11-icons");
  WindowManager manager(io.get_executor(), *platform, WindowManagerOptions{icons.path()});
  auto run = [&](Task<void> op) {
    asio::co_spawn(io, std::move(op), asio::detached);
    io.run();
    io.restart();
  };
  run(manager.refresh());
  run(manager.focusWindow(std::int64_t(back.id())));
  EXPECT_TRUE(eventually([&] {
    auto list = server->copyWindowList();
    return list && !list->empty() && list->front().number == std::int64_t(back.id());
  }));

  // The phone-sized frame, centred, then the old frame again.
  const auto before = findWindow(*server, std::int64_t(back.id()))->bounds;
  ASSERT_TRUE(server->moveResize(back.id(), platform::AXPoint{585, 34}, platform::AXSize{430, 932}));
  EXPECT_TRUE(eventually([&] {
    auto d = findWindow(*server, std::int64_t(back.id()));
    return d && d->bounds == platform::WindowBounds{585, 34, 430, 932};
  })) << "bounds now " << findWindow(*server, std::int64_t(back.id()))->bounds->x.value_or(-1);
  ASSERT_TRUE(server->moveResize(back.id(), platform::AXPoint{*before->x, *before->y},
                                 platform::AXSize{*before->width, *before->height}));
  EXPECT_TRUE(eventually([&] { return findWindow(*server, std::int64_t(back.id()))->bounds == before; }));

  // Requests that cannot be carried out.
  EXPECT_FALSE(server->moveResize(0, platform::AXPoint{1, 1}, std::nullopt));
  EXPECT_FALSE(server->moveResize(back.id(), std::nullopt, std::nullopt));
  EXPECT_FALSE(server->moveResize(back.id(), std::nullopt, platform::AXSize{0, 10}));
  EXPECT_FALSE(server->moveResize(back.id(), platform::AXPoint{NAN, 1}, std::nullopt));
}

TEST_F(X11WindowTest, ScreenPermissionsAndSystem) {
  EXPECT_EQ(platform->name, "x11");
  EXPECT_EQ(platform->dialog, nullptr);
  EXPECT_EQ(platform->screen->mainScreenSize(), (platform::ScreenSize{1600, 1000}));
  EXPECT_EQ(platform->screen->backingScaleFactor(), 1.0);
  EXPECT_TRUE(platform->permissions->screenCapturePreflight());
  EXPECT_EQ(platform->permissions->accessibilityTrusted(), platform->accessibility->isProcessTrusted());
  EXPECT_EQ(platform->system->processID(), ::getpid());
  EXPECT_EQ(platform->system->arguments(), std::vector<std::string>{"corvane-tests"});
  EXPECT_EQ(platform->system->environment("DISPLAY"), desktop->display());
  EXPECT_EQ(platform->system->resourceDirectory().filename(), "corvane");
}

TEST(X11PlatformTest, UnusableDisplaysAreReported) {
  // A display that does not exist.
  EXPECT_THROW(platform::x11::makeX11Platform({{}, ":9999"}), platform::PlatformUnavailable);

  // A server without Composite: named in the message.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-extension", "Composite",
                                   "-nolisten", "tcp"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t server = 0;
  ASSERT_EQ(posix_spawnp(&server, "Xvfb", &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty());
  try {
    platform::x11::makeX11Platform({{}, ":" + number});
    ADD_FAILURE() << "a server without Composite was accepted";
  } catch (const platform::PlatformUnavailable& error) {
    EXPECT_NE(std::string(error.what()).find("Composite"), std::string::npos) << error.what();
  }
  VirtualDesktop::stop(server);
}

TEST(ProcessSystemTest, OnlyPlainURLsReachTheOpener) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true}, {"mailto:someone@example.com", true}, {"x-scheme+1.2:thing", true},
      {"-https://example.com", false},     {"--help", false},                   {"no scheme", false},
      {"http://a b", false},               {"http://a\nb", false},              {"", false},
      {":nothing", false},                 {"1http://x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::openableURL(c.url), c.openable) << c.url;
  platform::ProcessSystem system({"x"});
  EXPECT_FALSE(system.openURL("--version"));
}

}  // namespace
}  // namespace corvane
