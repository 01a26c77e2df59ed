// Window capture of the X11 backend on a private Xvfb desktop: real windows
// painted with known colours, covered by others, changed, destroyed.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "CorvaneAgent/ScreenCaptureManager.h"
#include "SuiteSetUp.h"
#include "VirtualDesktop.h"
#include "X11TestWindow.h"
#include "platform/Platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::CaptureServiceError;
using platform::FrameInterval;
using platform::PixelBuffer;
using testing_support::VirtualDesktop;
using testing_support::X11TestWindow;

// What a stream delivered so far.
struct FrameLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<const PixelBuffer>> frames;
  std::optional<CaptureServiceError> stopped;

  platform::StreamCallbacks callbacks() {
    platform::StreamCallbacks c;
    c.onSample = [this](const platform::CaptureSample& sample) {
      // Copy: the stream may reuse its buffer once we let go.
      auto copy = std::make_shared<const PixelBuffer>(*sample.pixelBuffer);
      std::lock_guard lock(mutex);
      frames.push_back(std::move(copy));
      changed.notify_all();
    };
    c.onStopped = [this](const CaptureServiceError& error) {
      std::lock_guard lock(mutex);
      stopped = error;
      changed.notify_all();
    };
    return c;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  std::shared_ptr<const PixelBuffer> last() {
    std::lock_guard lock(mutex);
    return frames.empty() ? nullptr : frames.back();
  }
};

// The BGR of a pixel.
std::array<int, 3> pixel(const PixelBuffer& buffer, int x, int y) {
  const std::uint8_t* p = buffer.data.data() + std::size_t(y) * buffer.bytesPerRow + std::size_t(x) * 4;
  return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> actual, std::array<int, 3> expected, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(actual[i] - expected[i]) > tolerance) return false;
  }
  return true;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite.run([] {
      desktop = new VirtualDesktop();
      X11TestWindow::waitForWindowManager();
      appPID = desktop->launch({"sleep", "600"});
      platform = new platform::Platform(platform::makePlatform("x11", {{"corvane-tests"}}));
      // The pointer stays away from the test windows unless a test moves it.
      Display* d = XOpenDisplay(nullptr);
      if (!d) throw std::runtime_error("cannot open the display");
      XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1550, 950);
      XCloseDisplay(d);
    });
  }
  void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.error(); }
  static void TearDownTestSuite() {
    delete platform;
    delete desktop;
    platform = nullptr;
    desktop = nullptr;
  }

  // The window once the window manager lists it.
  static platform::ShareableWindow shareable(Window id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& w : platform->capture->shareableWindows()) {
        if (w.windowID == id) return w;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "window " << id << " is not shareable";
    return {};
  }

  static std::unique_ptr<platform::CaptureStream> stream(Window id, FrameLog& log, FrameInterval interval = {1, 30},
                                                         bool cursor = true) {
    platform::StreamConfiguration configuration;
    configuration.minimumFrameInterval = interval;
    configuration.pixelFormat = platform::PixelFormat::bgra8;
    configuration.showsCursor = cursor;
    return platform->capture->createStream(shareable(id), configuration, "com.corvane.capture.test",
                                           log.callbacks());
  }

  static inline testing_support::SuiteSetUp suite;
  static inline VirtualDesktop* desktop = nullptr;
  static inline platform::Platform* platform = nullptr;
  static inline pid_t appPID = 0;
};

TEST_F(X11CaptureTest, ACoveredWindowIsCapturedAndEncodedWithItsOwnPixels) {
  X11TestWindow target({"Pattern", "pattern", "Pattern", appPID, 100, 100, 240, 160, {}});
  target.paintQuadrants();
  auto info = shareable(target.id());
  EXPECT_EQ(info.title, "Pattern");
  EXPECT_EQ(info.owningApplicationName, "Pattern");
  EXPECT_EQ(info.width, 240);
  EXPECT_EQ(info.height, 160);

  FrameLog log;
  auto capture = stream(target.id(), log);
  capture->start();
  ASSERT_TRUE(log.waitFor([&] { return !log.frames.empty(); }));

  // Another window now covers the target entirely, and the target paints
  // again underneath it.
  X11TestWindow cover({"Cover", "cover", "Cover", appPID, 60, 60, 400, 300, {}, 0x404040});
  cover.fill(0, 0, 400, 300, 0x404040);
  const std::size_t before = log.count();
  target.paintQuadrants();
  ASSERT_TRUE(log.waitFor([&] { return log.frames.size() > before; }));

  const PixelBuffer& frame = *log.last();
  ASSERT_EQ(frame.width, 240u);
  ASSERT_EQ(frame.height, 160u);
  for (std::size_t i = 3; i < frame.data.size(); i += 4) ASSERT_EQ(frame.data[i], 255) << "alpha at " << i / 4;
  EXPECT_EQ(pixel(frame, 60, 40), (std::array<int, 3>{0, 0, 255}));     // red
  EXPECT_EQ(pixel(frame, 180, 40), (std::array<int, 3>{0, 255, 0}));    // green
  EXPECT_EQ(pixel(frame, 60, 120), (std::array<int, 3>{255, 0, 0}));    // blue
  EXPECT_EQ(pixel(frame, 180, 120), (std::array<int, 3>{0, 255, 255}));  // yellow

  // The agent's frame path: content rectangle, crop, JPEG; decoded, the
  // quadrants are still there.
  auto rect = detectContentRect(frame);
  ASSERT_TRUE(rect);
  JPEGEncoder encoder;
  auto encoded = cropAndEncode(frame, *rect, jpegQualityForFactor(ScreenCaptureManager::jpegQualityFactor), encoder);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->width, 240);
  EXPECT_EQ(encoded->height, 160);
  tjhandle decoder = tjInitDecompress();
  PixelBuffer decoded{240, 160, 240 * 4, std::vector<std::uint8_t>(240 * 160 * 4)};
  ASSERT_EQ(tjDecompress2(decoder, encoded->jpeg.data(), encoded->jpeg.size(), decoded.data.data(), 240, 0, 160,
                          TJPF_BGRA, 0),
            0);
  tjDestroy(decoder);
  EXPECT_TRUE(near(pixel(decoded, 60, 40), {0, 0, 255}, 24));
  EXPECT_TRUE(near(pixel(decoded, 180, 40), {0, 255, 0}, 24));
  EXPECT_TRUE(near(pixel(decoded, 60, 120), {255, 0, 0}, 24));
  EXPECT_TRUE(near(pixel(decoded, 180, 120), {0, 255, 255}, 24));
}

TEST_F(X11CaptureTest, FramesComeOnlyWhenTheWindowChangesAndNoFasterThanTheInterval) {
  X11TestWindow target({"Static", "static", "Static", appPID, 500, 100, 200, 150, {}});
  target.fill(0, 0, 200, 150, 0x123456);
  FrameLog log;
  auto capture = stream(target.id(), log, {1, 5});
  capture->start();
  ASSERT_TRUE(log.waitFor([&] { return !log.frames.empty(); }));

  // Unchanged: nothing (after the redirection has settled).
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = log.count();
  EXPECT_LE(settled, 2u);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log.count(), settled);

  // Changed: a frame with the new pixels.
  target.fill(0, 0, 200, 150, 0xABCDEF);
  ASSERT_TRUE(log.waitFor([&] { return log.frames.size() > settled; }));
  EXPECT_EQ(pixel(*log.last(), 100, 75), (std::array<int, 3>{0xEF, 0xCD, 0xAB}));

  // Changing all the time at 5 frames per second at most: about five frames
  // in a second, never many more.
  const std::size_t start = log.count();
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() < begin + 1s; ++i) {
    target.fill(0, 0, 200, 150, i % 2 ? 0x000000 : 0xFFFFFF);
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t delivered = log.count() - start;
  EXPECT_GE(delivered, 2u);
  EXPECT_LE(delivered, 7u);

  // Paused: changes deliver nothing.
  platform::StreamConfiguration paused;
  paused.minimumFrameInterval = FrameInterval{1, 0};
  capture->updateConfiguration(paused);
  std::this_thread::sleep_for(300ms);  // a frame already on its way may still come
  const std::size_t atPause = log.count();
  for (int i = 0; i < 20; ++i) {
    target.fill(0, 0, 200, 150, i % 2 ? 0x000000 : 0xFFFFFF);
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count(), atPause);
}

TEST_F(X11CaptureTest, ResizedWindowsAreCapturedAtTheirNewSize) {
  X11TestWindow target({"Grow", "grow", "Grow", appPID, 100, 400, 200, 100, {}});
  target.fill(0, 0, 200, 100, 0x00FF00);
  FrameLog log;
  auto capture = stream(target.id(), log);
  capture->start();
  ASSERT_TRUE(log.waitFor([&] { return !log.frames.empty(); }));
  XResizeWindow(target.display(), target.id(), 300, 180);
  XSync(target.display(), False);
  target.pumpUntil([] { return false; }, 200ms);
  target.fill(0, 0, 300, 180, 0xFF0000);
  // The new size, then the new paint.
  EXPECT_TRUE(log.waitFor([&] {
    const PixelBuffer& frame = *log.frames.back();
    return frame.width == 300 && frame.height == 180 && pixel(frame, 250, 150) == std::array<int, 3>{0, 0, 255};
  }));
}

TEST_F(X11CaptureTest, TheCursorIsDrawnInWhenOverTheWindow) {
  X11TestWindow target({"Cursor", "cursor", "Cursor", appPID, 800, 300, 200, 200, {}});
  target.fill(0, 0, 200, 200, 0x808080);
  auto hasCursor = [](const PixelBuffer& frame) {
    for (int y = 95; y < 125; ++y) {
      for (int x = 95; x < 125; ++x) {
        if (pixel(frame, x, y) != std::array<int, 3>{0x80, 0x80, 0x80}) return true;
      }
    }
    return false;
  };
  Display* d = XOpenDisplay(nullptr);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, target.id(), DefaultRootWindow(d), 100, 100, &x, &y, &child);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);

  FrameLog with, without;
  auto a = stream(target.id(), with, {1, 30}, true);
  auto b = stream(target.id(), without, {1, 30}, false);
  a->start();
  b->start();
  ASSERT_TRUE(with.waitFor([&] { return !with.frames.empty(); }));
  ASSERT_TRUE(without.waitFor([&] { return !without.frames.empty(); }));
  EXPECT_TRUE(hasCursor(*with.last()));
  EXPECT_FALSE(hasCursor(*without.last()));

  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1550, 950);
  XCloseDisplay(d);
}

TEST_F(X11CaptureTest, ADestroyedWindowStopsItsStreamAndAMissingOneCannotStart) {
  auto target = std::make_unique<X11TestWindow>(
      X11TestWindow::Options{"Doomed", "doomed", "Doomed", appPID, 400, 500, 160, 120, {}});
  FrameLog log;
  auto capture = stream(target->id(), log);
  capture->start();
  ASSERT_TRUE(log.waitFor([&] { return !log.frames.empty(); }));
  EXPECT_THROW(capture->start(), CaptureServiceError);  // already running

  target->destroy();
  ASSERT_TRUE(log.waitFor([&] { return log.stopped.has_value(); }));
  EXPECT_EQ(log.stopped->code(), -3815);
  EXPECT_THROW(capture->updateConfiguration({FrameInterval{1, 10}, {}, {}, {}}), CaptureServiceError);
  capture.reset();

  platform::ShareableWindow missing;
  missing.windowID = 0x7FFFFF;
  FrameLog none;
  auto orphan = platform->capture->createStream(missing, {}, "com.corvane.capture.missing", none.callbacks());
  EXPECT_THROW(orphan->start(), CaptureServiceError);

  platform::StreamConfiguration wrongFormat;
  wrongFormat.pixelFormat = static_cast<platform::PixelFormat>(0x34323076);
  EXPECT_THROW(platform->capture->createStream(missing, wrongFormat, "x", {}), CaptureServiceError);
}

}  // namespace
}  // namespace corvane
