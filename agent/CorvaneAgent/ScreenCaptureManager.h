#pragma once

// Turns single desktop windows into streams of JPEG images. For every window
// the session manager asks for, one capture stream of that window alone runs
// on its own serial queue ("com.corvane.capture." + window id); each frame is
// cut to the window's opaque content (the transparent shadow border around it
// is dropped), encoded as JPEG and handed to the frame callback on that queue.
//
// The manager's operations run on its own strand. Streams are never stopped:
// a stream the capture service ends by itself stays registered.
//
// The pure pieces of the frame path (content detection, crop + encode) are
// free functions here so that tests and benchmarks can run them on buffers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

namespace platform {
class CaptureService;
class CaptureStream;
struct PixelBuffer;
}  // namespace platform

// A rectangle of a captured image in pixels, origin at the image's
// bottom-left corner.
struct ContentRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ContentRect&) const = default;
};

// "(x, y, width, height)" with every number printed as a decimal floating-point
// number, e.g. "(0.0, 24.0, 1280.0, 776.0)".
std::string describe(const ContentRect& rect);

// A 64-bit float the way the log lines print it: integral values keep one
// decimal ("1280.0"), others the shortest form that reads back exactly.
std::string formatDecimal(double value);

// The opaque content of a BGRA buffer: samples every second row and column,
// a pixel counting as content when its alpha is 200 or more. None when the
// buffer holds no pixel data (or less than its size needs), no content, or
// content only one sampled row or column wide.
std::optional<ContentRect> detectContentRect(const platform::PixelBuffer& buffer);

// A reusable TurboJPEG compressor with its output buffer. Not thread-safe:
// one per capture queue.
class JPEGEncoder {
 public:
  JPEGEncoder();
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // Encodes `height` rows of `width` BGRA pixels, `pitch` bytes apart, with
  // 4:2:0 chroma subsampling at `quality` (1..100). None when the encoder
  // fails or could not be created.
  std::optional<Bytes> encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                              std::uint32_t pitch, int quality);

  // The same, leaving the result in the encoder's own buffer (valid until the
  // next call); returns its size or 0 on failure. For measuring the encoder
  // alone.
  std::size_t encodeInPlace(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::uint32_t pitch, int quality);
  const std::uint8_t* data() const { return buffer_; }

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

struct EncodedFrame {
  Bytes jpeg;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const EncodedFrame&) const = default;
};

// Cuts the buffer to `rect` (bottom-left origin; clipped to the buffer, edges
// rounded outward) and encodes the result as JPEG. None when the cut is empty,
// wider or taller than 65,535 pixels, the buffer is malformed, or encoding
// fails. The cut reads the buffer in place; nothing is copied before encoding.
std::optional<EncodedFrame> cropAndEncode(const platform::PixelBuffer& buffer, const ContentRect& rect,
                                          int quality, JPEGEncoder& encoder);

// The JPEG quality (1..100) for a compression factor on the 0..1 scale.
int jpegQualityForFactor(double factor);

class ScreenCaptureManager : public ScreenCaptureService {
 public:
  // JPEG compression factor; nothing changes it.
  static constexpr double jpegQualityFactor = 0.6;
  static constexpr int queueDepth = 3;
  static constexpr const char* queueLabelPrefix = "com.corvane.capture.";

  ScreenCaptureManager(Executor executor, std::shared_ptr<platform::CaptureService> captureService);
  // Stops every stream and waits for its queue to finish the current frame.
  ~ScreenCaptureManager() override;
  ScreenCaptureManager(const ScreenCaptureManager&) = delete;
  ScreenCaptureManager& operator=(const ScreenCaptureManager&) = delete;

  Task<void> startCapture(std::uint32_t windowID, int fps) override;
  Task<void> setFps(std::uint32_t windowID, int fps) override;
  Task<bool> isCapturing(std::uint32_t windowID) override;
  void setOnFrame(FrameCallback onFrame) override;

  struct FrameSink;
  class WindowStreamDelegate;

 private:
  Task<void> doStartCapture(std::uint32_t windowID, int fps);
  Task<void> doSetFps(std::uint32_t windowID, int fps);
  Task<bool> doIsCapturing(std::uint32_t windowID);

  SerialExecutor strand_;
  std::shared_ptr<platform::CaptureService> captureService_;
  // Read by every stream's queue through a weak reference; outlives the
  // streams (declared before them).
  std::shared_ptr<FrameSink> sink_;
  std::map<std::uint32_t, std::shared_ptr<WindowStreamDelegate>> delegates_;
  std::map<std::uint32_t, std::unique_ptr<platform::CaptureStream>> streams_;
};

}  // namespace corvane
