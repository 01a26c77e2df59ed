// Window capture on an X11 desktop (a private Xvfb started here): reading a
// 1280 x 800 window per frame through shared memory and through plain image
// requests, and the whole path from the window to a JPEG frame.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

// The agent's headers come before Xlib's, whose macros (ClientMessage,
// None ...) would clash with names in them.
#include "CorvaneAgent/ScreenCaptureManager.h"
#include "platform/Capture.h"
#include "../tests/VirtualDesktop.h"
#include "../tests/X11TestWindow.h"
#include "platform/x11/X11Capture.h"

namespace corvane {
namespace {

using platform::x11::WindowPixels;

constexpr int windowWidth = 1280;
constexpr int windowHeight = 800;

// One desktop with one window for every benchmark of this file, torn down at
// exit. The window shows many small coloured blocks, like busy application
// content, so the JPEG encoder has real work.
struct CaptureScene {
  CaptureScene() : desktop(VirtualDesktop::Options{1600, 1000, true, false}) {
    testing_support::X11TestWindow::waitForWindowManager();
    window = std::make_unique<testing_support::X11TestWindow>(testing_support::X11TestWindow::Options{
        "Bench", "bench", "Bench", std::nullopt, 0, 0, windowWidth, windowHeight, {}});
    std::mt19937 random(7);
    XGCValues values{};
    GC gc = XCreateGC(window->display(), window->id(), 0, &values);
    for (int y = 0; y < windowHeight; y += 16) {
      for (int x = 0; x < windowWidth; x += 24) {
        XSetForeground(window->display(), gc, random() & 0xFFFFFF);
        XFillRectangle(window->display(), window->id(), gc, x, y, 20, 12);
      }
    }
    XFreeGC(window->display(), gc);
    XSync(window->display(), False);
    display = XOpenDisplay(desktop.display().c_str());
  }
  ~CaptureScene() {
    if (display) XCloseDisplay(display);
  }
  using VirtualDesktop = testing_support::VirtualDesktop;
  VirtualDesktop desktop;
  std::unique_ptr<testing_support::X11TestWindow> window;
  Display* display = nullptr;
};

CaptureScene& scene() {
  static CaptureScene instance;
  return instance;
}

void readWindow(benchmark::State& state, WindowPixels::Transfer transfer) {
  CaptureScene& s = scene();
  WindowPixels pixels(s.display, s.window->id(), transfer);
  platform::PixelBuffer buffer;
  if (!pixels.read(buffer)) {
    state.SkipWithError("the window cannot be read");
    return;
  }
  if (pixels.transfer() != transfer) {
    state.SkipWithError("shared memory is not available");
    return;
  }
  for (auto _ : state) {
    bool ok = pixels.read(buffer);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buffer.data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * buffer.data.size());
  state.counters["width"] = buffer.width;
  state.counters["height"] = buffer.height;
}

void BM_X11CaptureSharedMemory(benchmark::State& state) { readWindow(state, WindowPixels::Transfer::sharedMemory); }
BENCHMARK(BM_X11CaptureSharedMemory)->Unit(benchmark::kMillisecond);

void BM_X11CaptureGetImage(benchmark::State& state) { readWindow(state, WindowPixels::Transfer::getImage); }
BENCHMARK(BM_X11CaptureGetImage)->Unit(benchmark::kMillisecond);

// What one stream does per frame: read the window, find its content once,
// crop and encode at the agent's quality.
void BM_X11CaptureToJPEG(benchmark::State& state) {
  CaptureScene& s = scene();
  WindowPixels pixels(s.display, s.window->id(), WindowPixels::Transfer::sharedMemory);
  platform::PixelBuffer buffer;
  if (!pixels.read(buffer)) {
    state.SkipWithError("the window cannot be read");
    return;
  }
  auto rect = detectContentRect(buffer);
  if (!rect) {
    state.SkipWithError("no content");
    return;
  }
  JPEGEncoder encoder;
  const int quality = jpegQualityForFactor(ScreenCaptureManager::jpegQualityFactor);
  std::size_t bytes = 0;
  for (auto _ : state) {
    pixels.read(buffer);
    auto frame = cropAndEncode(buffer, *rect, quality, encoder);
    bytes = frame ? frame->jpeg.size() : 0;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_X11CaptureToJPEG)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
