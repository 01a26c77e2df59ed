#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "CorvaneAgent/ScreenCaptureManager.h"
#include "platform/sim/SimDesktop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::PixelBuffer;
namespace sim = platform::sim;

// ---- helpers --------------------------------------------------------------------------

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  const std::uint8_t* at(int x, int y) const { return bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

std::optional<Image> decode(const Bytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  Image image;
  int subsampling = 0, colorspace = 0;
  std::optional<Image> result;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                          &colorspace) == 0) {
    image.bgra.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), image.bgra.data(), image.width, 0, image.height,
                      TJPF_BGRA, 0) == 0) {
      result = std::move(image);
    }
  }
  tjDestroy(handle);
  return result;
}

PixelBuffer transparentBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t padding = 0) {
  PixelBuffer buffer;
  buffer.width = width;
  buffer.height = height;
  buffer.bytesPerRow = width * 4 + padding;
  buffer.data.assign(static_cast<std::size_t>(buffer.bytesPerRow) * height, 0);
  return buffer;
}

void setPixel(PixelBuffer& buffer, std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r,
              std::uint8_t a = 255) {
  std::uint8_t* p = buffer.data.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow + x * 4;
  p[0] = b, p[1] = g, p[2] = r, p[3] = a;
}

void fill(PixelBuffer& buffer, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) setPixel(buffer, x, y, b, g, r, a);
}

// The definition, sampled pixel by sampled pixel.
std::optional<ContentRect> naiveContentRect(const PixelBuffer& buffer) {
  std::int64_t minX = buffer.width, maxX = 0, minY = buffer.height, maxY = 0;
  for (std::int64_t row = 0; row < buffer.height; row += 2)
    for (std::int64_t column = 0; column < buffer.width; column += 2)
      if (buffer.data[row * buffer.bytesPerRow + column * 4 + 3] >= 200) {
        minX = std::min(minX, column), maxX = std::max(maxX, column);
        minY = std::min(minY, row), maxY = std::max(maxY, row);
      }
  if (minX >= maxX || minY >= maxY) return std::nullopt;
  return ContentRect{double(minX), double(std::int64_t(buffer.height) - maxY - 2), double(maxX - minX + 2),
                     double(maxY - minY + 2)};
}

bool near(const std::uint8_t* a, const std::uint8_t* b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  return true;
}

// ---- content rectangle --------------------------------------------------------------------

TEST(ContentRectTest, DetectsSampledContentBounds) {
  struct Case {
    const char* name;
    std::function<void(PixelBuffer&)> paint;
    std::optional<ContentRect> expected;
  };
  const std::vector<Case> cases = {
      {"rows 10-20, columns 4-30 of a 100-high buffer",
       [](PixelBuffer& b) { fill(b, 4, 10, 31, 21, 1, 2, 3); }, ContentRect{4, 78, 28, 12}},
      {"entirely transparent", [](PixelBuffer&) {}, std::nullopt},
      {"shadow below the threshold", [](PixelBuffer& b) { fill(b, 0, 0, 60, 100, 0, 0, 0, 199); }, std::nullopt},
      {"alpha of exactly 200 counts", [](PixelBuffer& b) { fill(b, 10, 10, 21, 21, 0, 0, 0, 200); },
       ContentRect{10, 78, 12, 12}},
      {"one sampled column", [](PixelBuffer& b) { fill(b, 6, 0, 8, 100, 9, 9, 9); }, std::nullopt},
      {"one sampled row", [](PixelBuffer& b) { fill(b, 0, 40, 60, 42, 9, 9, 9); }, std::nullopt},
      {"unsampled odd pixels are ignored",
       [](PixelBuffer& b) {
         fill(b, 4, 10, 31, 21, 1, 2, 3);
         setPixel(b, 1, 1, 0, 0, 0);
         setPixel(b, 59, 99, 0, 0, 0);
       },
       ContentRect{4, 78, 28, 12}},
      {"content reaching the last sampled row and column",
       [](PixelBuffer& b) { fill(b, 2, 2, 60, 100, 0, 0, 0); }, ContentRect{2, 0, 58, 98}},
  };
  for (const auto& c : cases) {
    for (std::uint32_t padding : {0u, 12u}) {
      PixelBuffer buffer = transparentBuffer(60, 100, padding);
      c.paint(buffer);
      EXPECT_EQ(detectContentRect(buffer), c.expected) << c.name << ", padding " << padding;
    }
  }
}

TEST(ContentRectTest, MatchesAFullScanOnRandomShapes) {
  std::minstd_rand random(7);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t width = 1 + random() % 70, height = 1 + random() % 70;
    PixelBuffer buffer = transparentBuffer(width, height, random() % 3 * 4);
    for (int blobs = random() % 4; blobs > 0; --blobs) {
      const std::uint32_t x0 = random() % width, y0 = random() % height;
      const std::uint32_t x1 = std::min<std::uint32_t>(width, x0 + 1 + random() % 20);
      const std::uint32_t y1 = std::min<std::uint32_t>(height, y0 + 1 + random() % 20);
      fill(buffer, x0, y0, x1, y1, 0, 0, 0, static_cast<std::uint8_t>(150 + random() % 106));
    }
    ASSERT_EQ(detectContentRect(buffer), naiveContentRect(buffer)) << "round " << round;
  }
}

TEST(ContentRectTest, MalformedBuffersHaveNoContent) {
  PixelBuffer empty;
  EXPECT_EQ(detectContentRect(empty), std::nullopt);
  PixelBuffer shortData = transparentBuffer(20, 20);
  fill(shortData, 0, 0, 20, 20, 0, 0, 0);
  shortData.data.resize(shortData.data.size() - 1);
  EXPECT_EQ(detectContentRect(shortData), std::nullopt);
  PixelBuffer narrowStride = transparentBuffer(20, 20);
  fill(narrowStride, 0, 0, 20, 20, 0, 0, 0);
  narrowStride.bytesPerRow = 20 * 4 - 4;
  EXPECT_EQ(detectContentRect(narrowStride), std::nullopt);
}

TEST(ContentRectTest, PrintsNumbersAsDecimals) {
  EXPECT_EQ(describe(ContentRect{0, 24, 1280, 776}), "(0.0, 24.0, 1280.0, 776.0)");
  EXPECT_EQ(formatDecimal(1280), "1280.0");
  EXPECT_EQ(formatDecimal(-3), "-3.0");
  EXPECT_EQ(formatDecimal(0.5), "0.5");
  EXPECT_EQ(formatDecimal(402.25), "402.25");
}

// ---- crop + encode --------------------------------------------------------------------------

// A 40 x 30 buffer: transparent except a 20 x 10 block at columns 8-27, rows
// 6-15, whose left half is red and right half blue.
PixelBuffer twoColourBlock(std::uint32_t extraRowsAtTop = 0) {
  PixelBuffer buffer = transparentBuffer(40, 30 + extraRowsAtTop, 8);
  fill(buffer, 8, 6 + extraRowsAtTop, 18, 16 + extraRowsAtTop, 0, 0, 255);
  fill(buffer, 18, 6 + extraRowsAtTop, 28, 16 + extraRowsAtTop, 255, 0, 0);
  return buffer;
}

TEST(CropAndEncodeTest, CutsTheContentOutOfTheBuffer) {
  JPEGEncoder encoder;
  const PixelBuffer buffer = twoColourBlock();
  const auto rect = detectContentRect(buffer);
  ASSERT_EQ(rect, (ContentRect{8, 14, 20, 10}));
  auto frame = cropAndEncode(buffer, *rect, 60, encoder);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 20);
  EXPECT_EQ(frame->height, 10);
  auto image = decode(frame->jpeg);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 20);
  ASSERT_EQ(image->height, 10);
  const std::uint8_t red[] = {0, 0, 255}, blue[] = {255, 0, 0};
  EXPECT_TRUE(near(image->at(2, 5), red, 40));
  EXPECT_TRUE(near(image->at(17, 5), blue, 40));

  // The encoder is reused: a second frame decodes the same.
  auto again = cropAndEncode(buffer, *rect, 60, encoder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jpeg, frame->jpeg);
}

TEST(CropAndEncodeTest, KeepsTheRectangleWhenTheBufferGrowsAndClipsToIt) {
  JPEGEncoder encoder;
  const ContentRect rect = *detectContentRect(twoColourBlock());
  // The same window with 10 more rows above it: a rectangle measured from the
  // bottom still cuts the same block.
  auto grown = cropAndEncode(twoColourBlock(10), rect, 60, encoder);
  ASSERT_TRUE(grown);
  auto image = decode(grown->jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(std::pair(image->width, image->height), std::pair(20, 10));
  const std::uint8_t red[] = {0, 0, 255};
  EXPECT_TRUE(near(image->at(2, 1), red, 40));

  // A rectangle reaching past the buffer is clipped to it.
  auto clipped = cropAndEncode(twoColourBlock(), ContentRect{30, -5, 20, 15}, 60, encoder);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->width, 10);
  EXPECT_EQ(clipped->height, 10);
}

TEST(CropAndEncodeTest, DropsWhatCannotBeSent) {
  JPEGEncoder encoder;
  const PixelBuffer buffer = twoColourBlock();
  EXPECT_EQ(cropAndEncode(buffer, ContentRect{50, 0, 10, 10}, 60, encoder), std::nullopt) << "outside";
  EXPECT_EQ(cropAndEncode(buffer, ContentRect{5, 5, 0, 10}, 60, encoder), std::nullopt) << "empty";
  PixelBuffer malformed = buffer;
  malformed.data.resize(10);
  EXPECT_EQ(cropAndEncode(malformed, ContentRect{8, 14, 20, 10}, 60, encoder), std::nullopt) << "malformed";

  // 65,536 pixels wide does not fit the frame's 16-bit width. (JPEG itself
  // stops at 65,500, so that is the widest frame that is sent.)
  PixelBuffer wide = transparentBuffer(65536, 2);
  fill(wide, 0, 0, 65536, 2, 10, 20, 30);
  EXPECT_EQ(cropAndEncode(wide, ContentRect{0, 0, 65536, 2}, 60, encoder), std::nullopt);
  auto widest = cropAndEncode(wide, ContentRect{36, 0, 65500, 2}, 60, encoder);
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->width, 65500);
}

TEST(CropAndEncodeTest, QualityFollowsTheCompressionFactor) {
  EXPECT_EQ(jpegQualityForFactor(ScreenCaptureManager::jpegQualityFactor), 60);
  EXPECT_EQ(jpegQualityForFactor(0), 1);
  EXPECT_EQ(jpegQualityForFactor(1), 100);
}

// ---- the manager against the simulated desktop -----------------------------------------

struct Frame {
  Bytes jpeg;
  std::uint32_t windowID = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string threadName;
  std::chrono::steady_clock::time_point at;
};

class ScreenCaptureManagerTest : public ::testing::Test {
 protected:
  ScreenCaptureManagerTest() {
    manager = std::make_unique<ScreenCaptureManager>(io.get_executor(), desktop);
    manager->setOnFrame([this](Bytes jpeg, std::uint32_t windowID, std::uint16_t width, std::uint16_t height) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      frames.push_back({std::move(jpeg), windowID, width, height, name, std::chrono::steady_clock::now()});
      cv.notify_all();
    });
  }
  ~ScreenCaptureManagerTest() override { manager.reset(); }

  template <typename T>
  T run(Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result = std::move(value);
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(Task<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
  }

  std::size_t count(std::uint32_t windowID) {
    std::lock_guard lock(mutex);
    return std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.windowID == windowID; });
  }
  // Waits (up to 5 s) until the window has sent `n` frames.
  bool waitForFrames(std::uint32_t windowID, std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] {
      return std::size_t(std::count_if(frames.begin(), frames.end(),
                                       [&](const Frame& f) { return f.windowID == windowID; })) >= n;
    });
  }
  Frame firstFrame(std::uint32_t windowID) {
    std::lock_guard lock(mutex);
    return *std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.windowID == windowID; });
  }

  std::shared_ptr<sim::SimDesktop> desktop = sim::SimDesktop::create();
  asio::io_context io;
  std::unique_ptr<ScreenCaptureManager> manager;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Frame> frames;
};

TEST_F(ScreenCaptureManagerTest, FirstFrameIsTheWindowContentAsJPEG) {
  ::testing::internal::CaptureStderr();
  run(manager->startCapture(sim::notesWindowID, 20));
  ASSERT_TRUE(waitForFrames(sim::notesWindowID, 1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run(manager->isCapturing(sim::notesWindowID)));

  const sim::SimRect frame = *desktop->windowFrame(sim::notesWindowID);
  const Frame first = firstFrame(sim::notesWindowID);
  auto image = decode(first.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, int(frame.width * 2));
  EXPECT_EQ(image->height, int(frame.height * 2));
  EXPECT_EQ(first.width, image->width);
  EXPECT_EQ(first.height, image->height);
  // Delivered on the window's own capture queue (the sim names the thread
  // after the label's last 15 characters).
  EXPECT_EQ(first.threadName, std::string("com.corvane.capture.101").substr(8));

  // The image is the window itself, not its shadow: compare it with what the
  // desktop renders inside the margin.
  const PixelBuffer rendered = *desktop->renderWindow(sim::notesWindowID);
  const int margin = int(sim::captureMarginPoints * 2);
  auto renderedAt = [&](int x, int y) {
    return rendered.data.data() + std::size_t(y + margin) * rendered.bytesPerRow + std::size_t(x + margin) * 4;
  };
  EXPECT_TRUE(near(image->at(0, 0), renderedAt(0, 0), 12));
  EXPECT_GT(image->at(0, 0)[1], 150) << "the top-left pixel is the title bar, not the dark shadow";
  double difference = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      for (int i = 0; i < 3; ++i) difference += std::abs(int(image->at(x, y)[i]) - int(renderedAt(x, y)[i]));
  EXPECT_LT(difference / (double(image->width) * image->height * 3), 6.0);

  const auto windows = desktop->shareableWindows();
  const auto notes = *std::find_if(windows.begin(), windows.end(),
                                   [](const auto& w) { return w.windowID == sim::notesWindowID; });
  EXPECT_NE(log.find("[ScreenCapture] Capturing window 101: '" + notes.title.value_or("untitled") + "' from " +
                     notes.owningApplicationName.value_or("unknown") + " frame=" + formatDecimal(frame.width) + "x" +
                     formatDecimal(frame.height) + "\n"),
            std::string::npos)
      << log;
  const ContentRect content{0, 0, frame.width * 2, frame.height * 2};
  EXPECT_NE(log.find("[ScreenCapture] Window 101 buffer=" + std::to_string(rendered.width) + "x" +
                     std::to_string(rendered.height) + " content=(" + formatDecimal(margin) + ", " +
                     formatDecimal(margin) + ", " + formatDecimal(content.width) + ", " +
                     formatDecimal(content.height) + ")\n"),
            std::string::npos)
      << log;
}

TEST_F(ScreenCaptureManagerTest, AResizedWindowIsSentWhole) {
  run(manager->startCapture(sim::notesWindowID, 20));
  ASSERT_TRUE(waitForFrames(sim::notesWindowID, 1));
  // Resized and back: each new buffer size gets its content found again,
  // so neither the larger nor the restored window is cut.
  auto& accessibility = *desktop->platform().accessibility;
  auto window = platform::findWindowElement(accessibility, sim::notesPID, sim::notesWindowID);
  const sim::SimRect original = *desktop->windowFrame(sim::notesWindowID);
  for (const platform::AXSize size : {platform::AXSize{original.width + 80, original.height + 60},
                                      platform::AXSize{original.width, original.height}}) {
    const std::size_t before = count(sim::notesWindowID);
    ASSERT_EQ(accessibility.setAttributeValue(window, platform::ax::size, size), platform::AXError::success);
    ASSERT_TRUE(waitForFrames(sim::notesWindowID, before + 1));
    Frame last;
    {
      std::lock_guard lock(mutex);
      last = frames.back();
    }
    EXPECT_EQ(last.width, int(size.width * 2));
    EXPECT_EQ(last.height, int(size.height * 2));
  }
}

TEST_F(ScreenCaptureManagerTest, IdleWindowSendsOnlyItsFirstFrame) {
  run(manager->startCapture(sim::counterWindowID, 20));
  ASSERT_TRUE(waitForFrames(sim::counterWindowID, 1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count(sim::counterWindowID), 1u);
}

TEST_F(ScreenCaptureManagerTest, ClockFollowsTheRateAndPausesAtZero) {
  const auto start = std::chrono::steady_clock::now();
  run(manager->startCapture(sim::clockWindowID, 20));
  std::this_thread::sleep_for(1s);
  const std::size_t atTwenty = count(sim::clockWindowID);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(atTwenty, 2u);
  EXPECT_LE(double(atTwenty), 2 + seconds * 20);

  run(manager->setFps(sim::clockWindowID, 0));
  std::this_thread::sleep_for(150ms);  // a frame already being encoded may still arrive
  const std::size_t paused = count(sim::clockWindowID);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(sim::clockWindowID), paused);

  run(manager->setFps(sim::clockWindowID, 20));
  EXPECT_TRUE(waitForFrames(sim::clockWindowID, paused + 2));
}

TEST_F(ScreenCaptureManagerTest, SecondStartKeepsTheRunningStreamAndItsRate) {
  const auto start = std::chrono::steady_clock::now();
  run(manager->startCapture(sim::clockWindowID, 2));
  run(manager->startCapture(sim::clockWindowID, 20));
  std::this_thread::sleep_for(1200ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One stream at 2 frames per second: the first frame plus at most one per
  // half second.
  EXPECT_GE(count(sim::clockWindowID), 1u);
  EXPECT_LE(double(count(sim::clockWindowID)), 1 + seconds * 2);
}

TEST_F(ScreenCaptureManagerTest, SetFpsOfAWindowNotCapturedDoesNothing) {
  run(manager->setFps(sim::clockWindowID, 20));
  EXPECT_FALSE(run(manager->isCapturing(sim::clockWindowID)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(sim::clockWindowID), 0u);
}

TEST_F(ScreenCaptureManagerTest, UnknownWindowIsNotFound) {
  const std::size_t listed = desktop->shareableWindows().size();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(run(manager->startCapture(4242, 20)), CaptureError);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[ScreenCapture] Window 4242 not found in SCShareableContent (" + std::to_string(listed) +
                     " windows available)\n");
  EXPECT_FALSE(run(manager->isCapturing(4242)));
}

TEST_F(ScreenCaptureManagerTest, ServiceFailuresReachTheCallerAndRegisterNothing) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    int code;
  };
  const std::vector<Case> cases = {
      {"shareable content", [&] { desktop->setShareableContentError(platform::CaptureServiceError(-3801, "denied")); }, -3801},
      {"stream start", [&] { desktop->failNextStreamStart(platform::CaptureServiceError(-3805, "no start")); }, -3805},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    try {
      run(manager->startCapture(sim::notesWindowID, 20));
      ADD_FAILURE() << "no error";
    } catch (const platform::CaptureServiceError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
    EXPECT_FALSE(run(manager->isCapturing(sim::notesWindowID)));
    desktop->setShareableContentError(std::nullopt);
  }
  // Nothing was registered, so the next start really starts a stream.
  run(manager->startCapture(sim::notesWindowID, 20));
  EXPECT_TRUE(waitForFrames(sim::notesWindowID, 1));
  EXPECT_TRUE(run(manager->isCapturing(sim::notesWindowID)));
}

TEST_F(ScreenCaptureManagerTest, StreamStoppedByTheServiceStaysRegisteredAndSilent) {
  run(manager->startCapture(sim::clockWindowID, 20));
  ASSERT_TRUE(waitForFrames(sim::clockWindowID, 1));
  ::testing::internal::CaptureStderr();
  desktop->stopStreams(sim::clockWindowID, platform::CaptureServiceError(-3821, "The display went to sleep"));
  std::this_thread::sleep_for(200ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[ScreenCapture] Window 103 stopped: The display went to sleep\n");

  const std::size_t stopped = count(sim::clockWindowID);
  EXPECT_TRUE(run(manager->isCapturing(sim::clockWindowID)));
  run(manager->startCapture(sim::clockWindowID, 20));  // returns at once: still registered
  run(manager->setFps(sim::clockWindowID, 20));         // the service's refusal is ignored
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(sim::clockWindowID), stopped);
}

}  // namespace
}  // namespace corvane
