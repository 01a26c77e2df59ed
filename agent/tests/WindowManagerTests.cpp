#include "CorvaneAgent/WindowManager.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include <boost/asio/io_context.hpp>

#include "platform/sim/SimDesktop.h"

namespace corvane {
namespace {

namespace sim = platform::sim;
namespace fs = std::filesystem;

// The sim's window list, edited by the test before the manager sees it.
class EditedWindowServer : public platform::WindowServer {
 public:
  explicit EditedWindowServer(std::shared_ptr<platform::WindowServer> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<platform::WindowDescription>> copyWindowList() override {
    auto list = inner_->copyWindowList();
    if (list && edit) edit(*list);
    return list;
  }
  std::function<void(std::vector<platform::WindowDescription>&)> edit;

 private:
  std::shared_ptr<platform::WindowServer> inner_;
};

// The sim's applications, optionally without bundle identifiers.
class EditedRegistry : public platform::ApplicationRegistry {
 public:
  explicit EditedRegistry(std::shared_ptr<platform::ApplicationRegistry> inner) : inner_(std::move(inner)) {}
  std::vector<platform::RunningApplication> runningApplications() override {
    auto apps = inner_->runningApplications();
    for (auto& app : apps) edit(app);
    return apps;
  }
  std::optional<platform::RunningApplication> applicationWithPID(std::int64_t pid) override {
    auto app = inner_->applicationWithPID(pid);
    if (app) edit(*app);
    return app;
  }
  std::optional<platform::IconImage> iconImage(std::int64_t pid) override { return inner_->iconImage(pid); }
  bool activate(std::int64_t pid) override { return inner_->activate(pid); }
  bool dropBundleIDs = false;

 private:
  void edit(platform::RunningApplication& app) const {
    if (dropBundleIDs) app.bundleIdentifier.reset();
  }
  std::shared_ptr<platform::ApplicationRegistry> inner_;
};

class FixedScreen : public platform::ScreenService {
 public:
  explicit FixedScreen(std::optional<platform::ScreenSize> size) : size_(size) {}
  std::optional<platform::ScreenSize> mainScreenSize() override { return size_; }
  double backingScaleFactor() override { return 1; }

 private:
  std::optional<platform::ScreenSize> size_;
};

std::vector<std::int64_t> ids(const std::vector<WindowInfo>& windows) {
  std::vector<std::int64_t> out;
  for (const auto& w : windows) out.push_back(w.windowId);
  return out;
}

AXFrame asFrame(const std::optional<sim::SimRect>& rect) {
  return rect ? AXFrame{rect->x, rect->y, rect->width, rect->height} : AXFrame{};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    iconDir = fs::temp_directory_path() / ("corvane-wm-test-" + std::to_string(random())) / "icons";
    services.windowServer = windowServer;
    services.applications = registry;
  }
  void TearDown() override { fs::remove_all(iconDir.parent_path()); }

  std::unique_ptr<WindowManager> makeManager() {
    return std::make_unique<WindowManager>(io.get_executor(), services, WindowManagerOptions{iconDir});
  }

  template <typename T>
  T run(Task<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr error, T value) {
      failure = error;
      result = std::move(value);
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(Task<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr error) { failure = error; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<WindowInfo> refreshed() {
    run(manager->refresh());
    return run(manager->allWindows());
  }

  // Sets a window's size as a user resizing it would.
  void resizeInSim(std::int64_t pid, std::uint32_t windowID, double width, double height) {
    auto element = platform::findWindowElement(*desktop, pid, windowID);
    ASSERT_EQ(desktop->setAttributeValue(element, platform::ax::size, platform::AXSize{width, height}),
              platform::AXError::success);
  }

  std::shared_ptr<sim::SimDesktop> desktop = sim::SimDesktop::create();
  platform::Platform services = desktop->platform();
  std::shared_ptr<EditedWindowServer> windowServer = std::make_shared<EditedWindowServer>(services.windowServer);
  std::shared_ptr<EditedRegistry> registry = std::make_shared<EditedRegistry>(services.applications);
  asio::io_context io;
  fs::path iconDir;
  std::unique_ptr<WindowManager> manager = nullptr;
};

TEST_F(WindowManagerTest, ListsTheApplicationWindowsFrontToBack) {
  manager = makeManager();
  EXPECT_TRUE(fs::is_directory(iconDir));
  EXPECT_EQ(manager->iconDirectory(), iconDir);
  EXPECT_TRUE(run(manager->allWindows()).empty());

  // Left out: the menu bar (layer 25), the 40 x 40 badge and the agent's own
  // window (its process id).
  const auto windows = refreshed();
  ASSERT_EQ(ids(windows), (std::vector<std::int64_t>{101, 102, 103}));
  const WindowInfo& notes = windows[0];
  EXPECT_EQ(notes.app, "Notes");
  EXPECT_EQ(notes.title, "Notes");
  EXPECT_EQ(notes.iconUrl, "/icons/com.corvane.sim.notes.png");
  EXPECT_EQ(notes.frame, (AXFrame{100, 100, 480, 320}));
  EXPECT_FALSE(notes.isMinimized);
  EXPECT_FALSE(notes.isMobileMode);
  EXPECT_EQ(windows[2].title, "Clock") << "a window without a name is titled by its owner";
  EXPECT_EQ(windows[2].iconUrl, "/icons/com.corvane.sim.clock.png");

  EXPECT_EQ(run(manager->windowFrame(102)), (AXFrame{640, 140, 320, 240}));
  EXPECT_EQ(run(manager->windowFrame(sim::badgeWindowID)), std::nullopt);
}

TEST_F(WindowManagerTest, KeepsOnlyCompleteOrdinaryWindowsLargerThanFiftyPoints) {
  manager = makeManager();
  resizeInSim(sim::counterPID, sim::counterWindowID, 51, 51);
  resizeInSim(sim::clockPID, sim::clockWindowID, 50, 400);
  EXPECT_EQ(ids(refreshed()), (std::vector<std::int64_t>{101, 102}));

  resizeInSim(sim::clockPID, sim::clockWindowID, 400, 50);
  EXPECT_EQ(ids(refreshed()), (std::vector<std::int64_t>{101, 102}));

  resizeInSim(sim::clockPID, sim::clockWindowID, 320, 200);
  windowServer->edit = [](std::vector<platform::WindowDescription>& list) {
    // Same size as a listed window, but owned by the agent under another pid
    // or lacking a number or owner.
    platform::WindowDescription agent = list.at(2);
    for (auto& d : list) {
      if (d.number == 101) d.bounds->height.reset();  // no "Height": left out
      if (d.number == 102) d.bounds->x.reset();       // no "X": x 0
      if (d.number == 103) d.layer.reset();
      if (d.number == sim::badgeWindowID) d.bounds = platform::WindowBounds{1, 2, 300, 300};
    }
    agent.number = 901;
    agent.ownerPID = 77777;
    agent.ownerName = "Corvane";
    platform::WindowDescription agent2 = agent;
    agent2.number = 902;
    agent2.ownerName = "CorvaneAgent";
    platform::WindowDescription anonymous = agent;
    anonymous.number.reset();
    anonymous.ownerName = "Counter";
    platform::WindowDescription ownerless = agent;
    ownerless.number = 903;
    ownerless.ownerName.reset();
    list.insert(list.end(), {agent, agent2, anonymous, ownerless});
  };
  const auto windows = refreshed();
  ASSERT_EQ(ids(windows), (std::vector<std::int64_t>{102, sim::badgeWindowID}));
  EXPECT_EQ(windows[0].frame, (AXFrame{0, 140, 51, 51}));
  EXPECT_EQ(windows[1].frame, (AXFrame{1, 2, 300, 300}));
}

TEST_F(WindowManagerTest, AFailedQueryKeepsThePreviousList) {
  manager = makeManager();
  const auto before = refreshed();
  resizeInSim(sim::notesPID, sim::notesWindowID, 200, 150);
  desktop->setWindowListFails(true);
  const auto during = refreshed();
  EXPECT_EQ(during, before);
  EXPECT_EQ(during[0].frame, before[0].frame);
  desktop->setWindowListFails(false);
  EXPECT_EQ(refreshed()[0].frame, (AXFrame{100, 100, 200, 150}));

  windowServer->edit = [](std::vector<platform::WindowDescription>& list) { list.clear(); };
  EXPECT_TRUE(refreshed().empty()) << "an empty answer is a list, not a failure";
}

bool decodePNG(const std::string& bytes, png_image& image, std::vector<std::uint8_t>& rgba) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
}

TEST_F(WindowManagerTest, WritesEachIconOnceAsAValidPNG) {
  manager = makeManager();
  refreshed();
  const fs::path notesIcon = iconDir / "com.corvane.sim.notes.png";
  const std::string bytes = readFile(notesIcon);
  png_image image;
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE(decodePNG(bytes, image, rgba));
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(image.height, 64u);
  // The sim draws a 56-point tile in the app's colour inside a clear border.
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &rgba[(std::size_t(y) * 64 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(6, 6), (std::vector<int>{0xF8, 0xC8, 0x40, 255}));
  EXPECT_EQ(pixel(1, 1)[3], 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(iconDir), fs::directory_iterator()), 3)
      << "three icons, no temporary files left";

  // A cached icon is not written again ...
  std::ofstream(notesIcon, std::ios::binary | std::ios::trunc) << "replaced";
  EXPECT_EQ(refreshed()[0].iconUrl, "/icons/com.corvane.sim.notes.png");
  EXPECT_EQ(readFile(notesIcon), "replaced");
  // ... and a new run reuses the files it finds.
  manager = makeManager();
  EXPECT_EQ(refreshed()[0].iconUrl, "/icons/com.corvane.sim.notes.png");
  EXPECT_EQ(readFile(notesIcon), "replaced");
}

TEST(WindowManagerPNG, EncodesPremultipliedBGRAAsStraightRGBA) {
  // Half-transparent premultiplied pixel, fully transparent pixel, opaque one.
  const platform::IconImage icon{3, 1, {0x40, 0x20, 0x10, 0x80, 0, 0, 0, 0, 1, 2, 3, 255}};
  const Bytes png = WindowManager::encodePNG(icon);
  png_image image;
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE(decodePNG(std::string(png.begin(), png.end()), image, rgba));
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0x20, 0x40, 0x80, 0x80, 0, 0, 0, 0, 3, 2, 1, 255}));

  EXPECT_TRUE(WindowManager::encodePNG({2, 2, std::vector<std::uint8_t>(15)}).empty());
  EXPECT_TRUE(WindowManager::encodePNG({0, 0, {}}).empty());
}

TEST_F(WindowManagerTest, IconsWithoutBundleIDAreNamedSafelyAfterTheOwner) {
  registry->dropBundleIDs = true;
  windowServer->edit = [](std::vector<platform::WindowDescription>& list) {
    for (auto& d : list) {
      if (d.number == 102) d.ownerName = "../../Evil App";
      if (d.number == 103) d.ownerPID = 4242;  // no such application: no icon
    }
  };
  manager = makeManager();
  const auto windows = refreshed();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].iconUrl, "/icons/Notes.png");
  EXPECT_EQ(windows[1].iconUrl, "/icons/_.._.._Evil_App.png");
  EXPECT_EQ(windows[2].iconUrl, std::nullopt);
  EXPECT_TRUE(fs::exists(iconDir / "Notes.png"));
  EXPECT_TRUE(fs::exists(iconDir / "_.._.._Evil_App.png"));
  EXPECT_FALSE(fs::exists(iconDir.parent_path().parent_path() / "Evil App.png"));

  struct Case {
    std::string key, stem;
  };
  const Case cases[] = {
      {"com.example.app", "com.example.app"}, {"", "_"},           {".", "_."},
      {"..", "_.."},                          {".hidden", "_.hidden"}, {"a/b\\c d", "a_b_c_d"},
      {"caf\xC3\xA9", "caf__"},               {std::string("x\0y", 3), "x_y"},      {std::string(300, 'k'), std::string(200, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowManager::iconFileStem(c.key), c.stem) << c.key;
}

TEST_F(WindowManagerTest, FocusActivatesTheApplicationAndRaisesTheWindow) {
  manager = makeManager();
  refreshed();
  run(manager->focusWindow(sim::clockWindowID));
  EXPECT_EQ(ids(refreshed()), (std::vector<std::int64_t>{103, 101, 102}));

  run(manager->focusWindow(sim::badgeWindowID));  // not listed: left alone
  run(manager->focusWindow(4242));
  EXPECT_EQ(ids(refreshed()), (std::vector<std::int64_t>{103, 101, 102}));

  // The owner name must be an application's localized name.
  windowServer->edit = [](std::vector<platform::WindowDescription>& list) {
    for (auto& d : list) {
      if (d.number == 102) d.ownerName = "Counter Pro";
    }
  };
  refreshed();
  run(manager->focusWindow(sim::counterWindowID));
  EXPECT_EQ(ids(refreshed()), (std::vector<std::int64_t>{103, 101, 102}));
}

TEST_F(WindowManagerTest, MobileModeGivesThePhoneFrameAndRestoreTheOldOne) {
  manager = makeManager();
  refreshed();
  const AXFrame original{640, 140, 320, 240};
  run(manager->resizeForMobile(sim::counterWindowID));
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::counterWindowID)), (AXFrame{505, -16, 430, 932}));
  EXPECT_TRUE(refreshed()[1].isMobileMode);

  // A second resize, now that the list shows the phone frame, keeps the
  // remembered frame.
  run(manager->resizeForMobile(sim::counterWindowID));
  run(manager->restoreWindow(sim::counterWindowID));
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::counterWindowID)), original);
  EXPECT_FALSE(refreshed()[1].isMobileMode);

  run(manager->restoreWindow(sim::counterWindowID));  // not in mobile mode
  run(manager->resizeForMobile(sim::badgeWindowID));  // not listed
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::counterWindowID)), original);
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::badgeWindowID)), (AXFrame{1380, 830, 40, 40}));
}

TEST_F(WindowManagerTest, RestoreWaitsForAWindowThatLeftTheList) {
  manager = makeManager();
  refreshed();
  run(manager->resizeForMobile(sim::notesWindowID));
  bool hidden = true;
  windowServer->edit = [&](std::vector<platform::WindowDescription>& list) {
    if (hidden) std::erase_if(list, [](const auto& d) { return d.number == 101; });
  };
  refreshed();
  run(manager->restoreWindow(sim::notesWindowID));
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::notesWindowID)), (AXFrame{505, -16, 430, 932}));

  hidden = false;
  EXPECT_TRUE(refreshed()[0].isMobileMode);
  run(manager->restoreWindow(sim::notesWindowID));
  EXPECT_EQ(asFrame(desktop->windowFrame(sim::notesWindowID)), (AXFrame{100, 100, 480, 320}));
}

TEST_F(WindowManagerTest, MobileFrameIsCentredOnTheMainScreen) {
  struct Case {
    std::optional<platform::ScreenSize> screen;
    AXFrame frame;
  };
  const Case cases[] = {
      {platform::ScreenSize{1920, 1080}, {745, 74, 430, 932}},
      {platform::ScreenSize{1440, 900}, {505, -16, 430, 932}},
      {std::nullopt, {505, -16, 430, 932}},
  };
  for (const auto& c : cases) {
    services.screen = std::make_shared<FixedScreen>(c.screen);
    manager = makeManager();
    refreshed();
    run(manager->resizeForMobile(sim::clockWindowID));
    EXPECT_EQ(asFrame(desktop->windowFrame(sim::clockWindowID)), c.frame);
    run(manager->restoreWindow(sim::clockWindowID));
  }
}

}  // namespace
}  // namespace corvane
