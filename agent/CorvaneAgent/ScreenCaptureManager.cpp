#include "CorvaneAgent/ScreenCaptureManager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <turbojpeg.h>

#include "CorvaneAgent/Log.h"
#include "platform/Capture.h"

namespace corvane {

namespace {

constexpr std::uint8_t contentAlpha = 200;
constexpr std::uint32_t maxFrameSide = std::numeric_limits<std::uint16_t>::max();

void log(const std::string& text) { logLine("ScreenCapture", text); }

// Whether the buffer's data covers `height` rows of `bytesPerRow` bytes, each
// holding `width` pixels.
bool wellFormed(const platform::PixelBuffer& buffer) {
  if (buffer.data.empty() || buffer.width == 0 || buffer.height == 0) return false;
  if (static_cast<std::uint64_t>(buffer.bytesPerRow) < static_cast<std::uint64_t>(buffer.width) * 4) return false;
  return static_cast<std::uint64_t>(buffer.bytesPerRow) * buffer.height <= buffer.data.size();
}

}  // namespace

std::string formatDecimal(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string describe(const ContentRect& rect) {
  return "(" + formatDecimal(rect.x) + ", " + formatDecimal(rect.y) + ", " + formatDecimal(rect.width) + ", " +
         formatDecimal(rect.height) + ")";
}

// Finds, per sampled row, the rightmost content column first (which also says
// whether the row has content at all), then the leftmost one, looking only left
// of the smallest column found so far. The result equals a scan of every
// sampled pixel, but content rows cost only their transparent edges.
std::optional<ContentRect> detectContentRect(const platform::PixelBuffer& buffer) {
  if (!wellFormed(buffer)) return std::nullopt;
  const std::int64_t W = buffer.width, H = buffer.height;
  const std::int64_t lastColumn = (W - 1) & ~std::int64_t{1};
  std::int64_t minX = W, maxX = 0, minY = H, maxY = 0;
  const std::uint8_t* base = buffer.data.data();
  for (std::int64_t row = 0; row < H; row += 2) {
    const std::uint8_t* alpha = base + row * buffer.bytesPerRow + 3;
    std::int64_t right = lastColumn;
    while (right >= 0 && alpha[right * 4] < contentAlpha) right -= 2;
    if (right < 0) continue;
    maxX = std::max(maxX, right);
    minY = std::min(minY, row);
    maxY = std::max(maxY, row);
    for (std::int64_t column = 0; column < minX && column <= right; column += 2) {
      if (alpha[column * 4] >= contentAlpha) {
        minX = column;
        break;
      }
    }
  }
  if (minX >= maxX || minY >= maxY) return std::nullopt;
  return ContentRect{static_cast<double>(minX), static_cast<double>(H - maxY - 2),
                     static_cast<double>(maxX - minX + 2), static_cast<double>(maxY - minY + 2)};
}

// ---- JPEG ---------------------------------------------------------------------------

JPEGEncoder::JPEGEncoder() : handle_(tjInitCompress()) {}

JPEGEncoder::~JPEGEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::size_t JPEGEncoder::encodeInPlace(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t pitch, int quality) {
  if (!handle_ || !pixels || width == 0 || height == 0) return 0;
  if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      pitch > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return 0;
  }
  // The worst-case size, so the encoder never reallocates behind our back.
  const unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return 0;
  if (needed > capacity_) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(std::min<unsigned long>(needed, std::numeric_limits<int>::max())));
    capacity_ = buffer_ ? needed : 0;
    if (!buffer_) return 0;
  }
  unsigned long size = capacity_;
  const int status = tjCompress2(static_cast<tjhandle>(handle_), pixels, static_cast<int>(width),
                                 static_cast<int>(pitch), static_cast<int>(height), TJPF_BGRA, &buffer_, &size,
                                 TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
  if (status != 0 || size == 0) return 0;
  return size;
}

std::optional<Bytes> JPEGEncoder::encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pitch, int quality) {
  const std::size_t size = encodeInPlace(pixels, width, height, pitch, quality);
  if (size == 0) return std::nullopt;
  return Bytes(buffer_, buffer_ + size);
}

int jpegQualityForFactor(double factor) {
  return std::clamp(static_cast<int>(std::lround(factor * 100)), 1, 100);
}

std::optional<EncodedFrame> cropAndEncode(const platform::PixelBuffer& buffer, const ContentRect& rect, int quality,
                                          JPEGEncoder& encoder) {
  if (!wellFormed(buffer)) return std::nullopt;
  const double W = buffer.width, H = buffer.height;
  // Bottom-left origin to rows from the top, clipped to the buffer.
  const double left = std::clamp(std::floor(rect.x), 0.0, W);
  const double right = std::clamp(std::ceil(rect.x + rect.width), 0.0, W);
  const double top = std::clamp(std::floor(H - (rect.y + rect.height)), 0.0, H);
  const double bottom = std::clamp(std::ceil(H - rect.y), 0.0, H);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(right - left);
  const auto height = static_cast<std::uint32_t>(bottom - top);
  if (width > maxFrameSide || height > maxFrameSide) return std::nullopt;
  const std::uint8_t* origin =
      buffer.data.data() + static_cast<std::size_t>(top) * buffer.bytesPerRow + static_cast<std::size_t>(left) * 4;
  auto jpeg = encoder.encode(origin, width, height, buffer.bytesPerRow, quality);
  if (!jpeg) return std::nullopt;
  return EncodedFrame{std::move(*jpeg), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

// ---- the frame path -------------------------------------------------------------------

// What the streams read of the manager on every frame.
struct ScreenCaptureManager::FrameSink {
  std::mutex mutex;
  std::shared_ptr<const FrameCallback> onFrame;

  std::shared_ptr<const FrameCallback> callback() {
    std::lock_guard lock(mutex);
    return onFrame;
  }
};

// The receiver of one window's samples and of its stream's stop. Everything
// but `frameInFlight_` is touched only on the stream's queue.
class ScreenCaptureManager::WindowStreamDelegate {
 public:
  WindowStreamDelegate(std::uint32_t windowID, std::weak_ptr<FrameSink> sink)
      : windowID_(windowID), sink_(std::move(sink)) {}

  void onSample(const platform::CaptureSample& sample) {
    if (sample.type != platform::SampleType::screen) return;
    if (frameInFlight_.load(std::memory_order_acquire)) return;
    if (!sample.pixelBuffer) return;
    frameInFlight_.store(true, std::memory_order_release);
    process(*sample.pixelBuffer);
    frameInFlight_.store(false, std::memory_order_release);
  }

  void onStopped(const platform::CaptureServiceError& error) {
    log("Window " + std::to_string(windowID_) + " stopped: " + error.what());
  }

 private:
  void process(const platform::PixelBuffer& buffer) {
    // The content rectangle is found once per buffer size: a backend whose
    // buffers follow the window's size (a resize, the phone frame and its
    // restore) gets it found again.
    const std::pair<std::uint32_t, std::uint32_t> size{buffer.width, buffer.height};
    if (!cachedContentRect_ || size != detectedOnSize_) {
      auto rect = detectContentRect(buffer);
      if (!rect) return;
      cachedContentRect_ = rect;
      detectedOnSize_ = size;
      log("Window " + std::to_string(windowID_) + " buffer=" + std::to_string(buffer.width) + "x" +
          std::to_string(buffer.height) + " content=" + describe(*rect));
    }
    auto frame = cropAndEncode(buffer, *cachedContentRect_, jpegQualityForFactor(jpegQualityFactor), encoder_);
    if (!frame) return;
    auto sink = sink_.lock();
    if (!sink) return;
    auto onFrame = sink->callback();
    if (onFrame && *onFrame) (*onFrame)(std::move(frame->jpeg), windowID_, frame->width, frame->height);
  }

  const std::uint32_t windowID_;
  const std::weak_ptr<FrameSink> sink_;
  std::atomic<bool> frameInFlight_{false};
  std::optional<ContentRect> cachedContentRect_;
  std::pair<std::uint32_t, std::uint32_t> detectedOnSize_{0, 0};
  JPEGEncoder encoder_;
};

// ---- the manager ----------------------------------------------------------------------

ScreenCaptureManager::ScreenCaptureManager(Executor executor,
                                           std::shared_ptr<platform::CaptureService> captureService)
    : strand_(executor), captureService_(std::move(captureService)), sink_(std::make_shared<FrameSink>()) {}

ScreenCaptureManager::~ScreenCaptureManager() = default;

void ScreenCaptureManager::setOnFrame(FrameCallback onFrame) {
  auto callback = std::make_shared<const FrameCallback>(std::move(onFrame));
  std::lock_guard lock(sink_->mutex);
  sink_->onFrame = std::move(callback);
}

Task<void> ScreenCaptureManager::startCapture(std::uint32_t windowID, int fps) {
  return strand_.run(doStartCapture(windowID, fps));
}

Task<void> ScreenCaptureManager::setFps(std::uint32_t windowID, int fps) {
  return strand_.run(doSetFps(windowID, fps));
}

Task<bool> ScreenCaptureManager::isCapturing(std::uint32_t windowID) {
  return strand_.run(doIsCapturing(windowID));
}

// Runs without suspending from the check to the registration, so two starts of
// the same window never both create a stream.
Task<void> ScreenCaptureManager::doStartCapture(std::uint32_t windowID, int fps) {
  if (streams_.contains(windowID)) co_return;

  const std::vector<platform::ShareableWindow> windows = captureService_->shareableWindows();
  auto found = std::find_if(windows.begin(), windows.end(),
                            [&](const platform::ShareableWindow& window) { return window.windowID == windowID; });
  if (found == windows.end()) {
    log("Window " + std::to_string(windowID) + " not found in SCShareableContent (" +
        std::to_string(windows.size()) + " windows available)");
    throw CaptureError();
  }
  const platform::ShareableWindow& window = *found;
  log("Capturing window " + std::to_string(windowID) + ": '" + window.title.value_or("untitled") + "' from " +
      window.owningApplicationName.value_or("unknown") + " frame=" + formatDecimal(window.width) + "x" +
      formatDecimal(window.height));

  platform::StreamConfiguration configuration;
  configuration.minimumFrameInterval = platform::FrameInterval{1, fps};
  configuration.queueDepth = queueDepth;
  configuration.pixelFormat = platform::PixelFormat::bgra8;
  configuration.showsCursor = true;

  auto delegate = std::make_shared<WindowStreamDelegate>(windowID, sink_);
  platform::StreamCallbacks callbacks;
  callbacks.onSample = [delegate](const platform::CaptureSample& sample) { delegate->onSample(sample); };
  callbacks.onStopped = [delegate](const platform::CaptureServiceError& error) { delegate->onStopped(error); };

  auto stream = captureService_->createStream(window, configuration, queueLabelPrefix + std::to_string(windowID),
                                              std::move(callbacks));
  stream->start();

  streams_.emplace(windowID, std::move(stream));
  delegates_.emplace(windowID, std::move(delegate));
}

Task<void> ScreenCaptureManager::doSetFps(std::uint32_t windowID, int fps) {
  auto it = streams_.find(windowID);
  if (it == streams_.end()) co_return;
  platform::StreamConfiguration configuration;
  configuration.minimumFrameInterval = platform::FrameInterval{1, fps};
  try {
    it->second->updateConfiguration(configuration);
  } catch (const platform::CaptureServiceError&) {
    // A rate the service refuses leaves the stream as it was.
  }
}

Task<bool> ScreenCaptureManager::doIsCapturing(std::uint32_t windowID) { co_return streams_.contains(windowID); }

}  // namespace corvane
