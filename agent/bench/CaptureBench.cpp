// Cost of the capture pipeline for one frame of a window of 1280 x 800 and of
// 2560 x 1600 pixels, delivered as a BGRA buffer with a 32-pixel transparent
// shadow margin around it (as the capture service delivers windows):
//
//  - BM_DetectContentRect: finding the content rectangle (done once per stream).
//  - BM_CropEncode: our per-frame work, cut to the cached rectangle + JPEG at
//    quality 60, 4:2:0, into the bytes handed to the frame callback.
//  - BM_BareEncode: TurboJPEG alone compressing the same content, already cut
//    out into its own contiguous buffer, into a preallocated output buffer.
//  - BM_PipelineVsBare: both, alternating within one run on the same frame;
//    "ratio" = pipeline time / bare encoder time (target: at most 1.15).
//
// "MP/s" is content megapixels per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <turbojpeg.h>

#include "CorvaneAgent/ScreenCaptureManager.h"
#include "platform/Capture.h"

namespace {

using namespace corvane;

constexpr std::uint32_t margin = 32;
constexpr int quality = 60;

// A window-like image: white body, grey title bar, rows of dark "text"
// strokes, and a translucent shadow in the margin.
platform::PixelBuffer windowBuffer(std::uint32_t width, std::uint32_t height) {
  platform::PixelBuffer buffer;
  buffer.width = width + 2 * margin;
  buffer.height = height + 2 * margin;
  buffer.bytesPerRow = buffer.width * 4;
  buffer.data.assign(static_cast<std::size_t>(buffer.bytesPerRow) * buffer.height, 0);
  std::mt19937 random(42);
  for (std::uint32_t y = 0; y < buffer.height; ++y) {
    for (std::uint32_t x = 0; x < buffer.width; ++x) {
      std::uint8_t* p = buffer.data.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow + x * 4;
      const bool inside = x >= margin && x < margin + width && y >= margin && y < margin + height;
      if (!inside) {
        p[3] = (x >= margin / 2 && x < buffer.width - margin / 2 && y >= margin / 2 && y < buffer.height - margin / 2)
                   ? 60
                   : 0;
        continue;
      }
      const std::uint32_t cy = y - margin, cx = x - margin;
      std::uint8_t v = cy < 48 ? 0xE4 : 0xFF;
      if (cy >= 64 && (cy / 8) % 3 != 2 && (cx / 6 + cy / 24) % 7 != 0 && random() % 3 == 0) v = 0x20;
      p[0] = v, p[1] = v, p[2] = static_cast<std::uint8_t>(v - (cx * 31 / width)), p[3] = 255;
    }
  }
  return buffer;
}

void sizeArgs(benchmark::internal::Benchmark* b) {
  b->Args({1280, 800})->Args({2560, 1600})->Unit(benchmark::kMillisecond);
}

void BM_DetectContentRect(benchmark::State& state) {
  const auto buffer = windowBuffer(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(detectContentRect(buffer));
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(buffer.width) * buffer.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DetectContentRect)->Apply(sizeArgs);

void BM_CropEncode(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  const auto buffer = windowBuffer(width, height);
  const ContentRect rect = *detectContentRect(buffer);
  JPEGEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = cropAndEncode(buffer, rect, quality, encoder);
    if (!frame) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes = frame->jpeg.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["jpeg_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_CropEncode)->Apply(sizeArgs);

// The content cut out into a contiguous buffer of its own.
std::vector<std::uint8_t> croppedContent(const platform::PixelBuffer& buffer, std::uint32_t width,
                                         std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = buffer.data.data() + static_cast<std::size_t>(y + margin) * buffer.bytesPerRow + margin * 4;
    std::copy(row, row + width * 4, out.data() + static_cast<std::size_t>(y) * width * 4);
  }
  return out;
}

struct BareEncoder {
  BareEncoder(std::uint32_t width, std::uint32_t height)
      : handle(tjInitCompress()),
        capacity(tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420)),
        out(tjAlloc(static_cast<int>(capacity))) {}
  ~BareEncoder() {
    tjFree(out);
    tjDestroy(handle);
  }
  unsigned long encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
    unsigned long size = capacity;
    if (tjCompress2(handle, pixels, static_cast<int>(width), 0, static_cast<int>(height), TJPF_BGRA, &out, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
      return 0;
    }
    return size;
  }
  tjhandle handle;
  unsigned long capacity;
  unsigned char* out;
};

void BM_BareEncode(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  const auto content = croppedContent(windowBuffer(width, height), width, height);
  BareEncoder encoder(width, height);
  for (auto _ : state) {
    if (encoder.encode(content.data(), width, height) == 0) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareEncode)->Apply(sizeArgs);

void BM_PipelineVsBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  const auto buffer = windowBuffer(width, height);
  const ContentRect rect = *detectContentRect(buffer);
  const auto content = croppedContent(buffer, width, height);
  JPEGEncoder ours;
  BareEncoder bare(width, height);
  Clock::duration pipelineTime{}, bareTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = cropAndEncode(buffer, rect, quality, ours);
    const auto t1 = Clock::now();
    const unsigned long size = bare.encode(content.data(), width, height);
    const auto t2 = Clock::now();
    if (!frame || size == 0) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(frame);
    pipelineTime += t1 - t0;
    bareTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double pipelineMs = std::chrono::duration<double, std::milli>(pipelineTime).count() / n;
  const double bareMs = std::chrono::duration<double, std::milli>(bareTime).count() / n;
  state.counters["pipeline_ms"] = pipelineMs;
  state.counters["bare_ms"] = bareMs;
  state.counters["pipeline_MP/s"] = static_cast<double>(width) * height / 1e3 / pipelineMs;
  state.counters["bare_MP/s"] = static_cast<double>(width) * height / 1e3 / bareMs;
  state.counters["ratio"] = pipelineMs / bareMs;
}
BENCHMARK(BM_PipelineVsBare)->Apply(sizeArgs);

}  // namespace
