#pragma once

// Window capture on an X11 desktop. Every stream redirects its window
// off-screen (automatic composite redirection, so the screen looks the same)
// and reads the window's own pixmap, which holds the window's pixels whatever
// covers it. Damage events say when the window changed: a window that does
// not change costs nothing and produces no frames. Pixels travel through
// shared memory when the server offers it, else as a plain image request.
//
// Each stream runs one thread with an X connection of its own.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Capture.h"

namespace corvane::platform::x11 {

struct SharedConnection;

// Error numbers of the capture service.
inline constexpr int captureNotAvailable = -3801;  // no Composite or Damage on the server
inline constexpr int captureUnsupportedFormat = -3802;
inline constexpr int captureAlreadyRunning = -3808;
inline constexpr int captureWindowGone = -3815;
inline constexpr int captureConnectionFailed = -3816;

// The pixels of one window, read from its composite pixmap.
class WindowPixels {
 public:
  enum class Transfer { sharedMemory, getImage };

  // Redirects the window on `display` (which must outlive this object).
  // Throws CaptureServiceError when the window does not exist or the server
  // cannot redirect it. Falls back to getImage when shared memory is not
  // available.
  WindowPixels(Display* display, ::Window window, Transfer preferred);
  ~WindowPixels();
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  Transfer transfer() const { return transfer_; }

  // Reads the window as it is now into `out` (resized as needed): BGRA,
  // rows top first, opaque alpha unless the window has an alpha channel.
  // False when the window cannot be read now (unmapped or gone).
  bool read(PixelBuffer& out);

  // Drops the pixmap and image; the next read asks for new ones (after the
  // window was resized, mapped or unmapped).
  void invalidate();

 private:
  bool prepare();
  void releaseImage();

  Display* display_;
  ::Window window_;
  Transfer transfer_;
  Pixmap pixmap_ = 0;
  XImage* image_ = nullptr;
  void* shmInfo_ = nullptr;  // XShmSegmentInfo of the shared image
  int width_ = 0;
  int height_ = 0;
  int depth_ = 0;
  Visual* visual_ = nullptr;
};

class X11CaptureService final : public CaptureService {
 public:
  // Lists windows through `connection`; streams open their own connections
  // to the same display.
  explicit X11CaptureService(std::shared_ptr<SharedConnection> connection,
                             WindowPixels::Transfer transfer = WindowPixels::Transfer::sharedMemory);

  // Every mapped client of the window manager. Throws CaptureServiceError
  // when the server has no Composite or Damage.
  std::vector<ShareableWindow> shareableWindows() override;
  std::unique_ptr<CaptureStream> createStream(const ShareableWindow& window,
                                              const StreamConfiguration& configuration,
                                              const std::string& queueLabel, StreamCallbacks callbacks) override;

 private:
  std::shared_ptr<SharedConnection> connection_;
  std::string displayName_;
  WindowPixels::Transfer transfer_;
};

}  // namespace corvane::platform::x11
