#pragma once

// The window-capture service: which windows can be captured, and per-window
// streams that deliver the window's pixels as they change.
//
// Threads: every stream owns one serial queue (a thread named after the
// stream's queue label); its sample and stop callbacks run there, one at a
// time, never concurrently with each other. Destroying a stream stops it and
// waits until no callback of it is running; no callback runs afterwards.
// The service and the streams' methods are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::platform {

// A failure of the capture service; `code` is the service's own error number.
class CaptureServiceError : public std::runtime_error {
 public:
  CaptureServiceError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A window the service can capture. Frame in points, top-left origin.
struct ShareableWindow {
  std::uint32_t windowID = 0;
  std::optional<std::string> title;
  std::optional<std::string> owningApplicationName;  // absent when no application owns it
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ShareableWindow&) const = default;
};

// value / timescale seconds; a timescale of 0 means "no frames" (paused).
struct FrameInterval {
  std::int64_t value = 1;
  std::int32_t timescale = 0;
  bool operator==(const FrameInterval&) const = default;
};

enum class PixelFormat : std::uint32_t { bgra8 = 0x42475241 /* 'BGRA' */ };

// Settings of a stream; an absent setting keeps the service's default (on
// creation) or the current value (on update).
struct StreamConfiguration {
  std::optional<FrameInterval> minimumFrameInterval;
  std::optional<int> queueDepth;
  std::optional<PixelFormat> pixelFormat;
  std::optional<bool> showsCursor;
  bool operator==(const StreamConfiguration&) const = default;
};

// One captured image of a window: BGRA, 4 bytes per pixel, alpha in the fourth
// byte, rows top first, `bytesPerRow` >= width * 4. The buffer covers the
// window and a transparent border around it (the window's shadow) at the
// display's backing scale.
struct PixelBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytesPerRow = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const PixelBuffer&) const = default;
};

enum class SampleType { screen, audio };

struct CaptureSample {
  SampleType type = SampleType::screen;
  std::shared_ptr<const PixelBuffer> pixelBuffer;  // null when the sample carries none
};

struct StreamCallbacks {
  // Called on the stream's queue for every sample.
  std::function<void(const CaptureSample&)> onSample;
  // Called on the stream's queue when the service stopped the stream on its
  // own; no sample follows.
  std::function<void(const CaptureServiceError&)> onStopped;
};

class CaptureStream {
 public:
  // Stops the stream (see the threading note above).
  virtual ~CaptureStream() = default;
  // Starts capturing and returns once the service confirmed; throws
  // CaptureServiceError. The first frame follows at once, then a frame
  // whenever the window's pixels changed, at most one per minimum frame
  // interval.
  virtual void start() = 0;
  // Applies the settings present in `configuration`; throws
  // CaptureServiceError.
  virtual void updateConfiguration(const StreamConfiguration& configuration) = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // The on-screen windows that can be captured, desktop windows included.
  // Throws CaptureServiceError.
  virtual std::vector<ShareableWindow> shareableWindows() = 0;
  // A stream of that one window, independent of what covers it, not yet
  // started. `queueLabel` names the stream's queue. Throws
  // CaptureServiceError.
  virtual std::unique_ptr<CaptureStream> createStream(const ShareableWindow& window,
                                                      const StreamConfiguration& configuration,
                                                      const std::string& queueLabel,
                                                      StreamCallbacks callbacks) = 0;
};

}  // namespace corvane::platform
