#include "platform/x11/X11Capture.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "platform/x11/X11Connection.h"

namespace corvane::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The position of the lowest set bit of a colour mask and the mask's width,
// for images in formats other than 32-bit BGRX.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
};

Channel channel(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while (!(mask & 1)) mask >>= 1, ++c.shift;
  c.max = mask;
  return c;
}

std::uint8_t scale(unsigned long value, const Channel& c) {
  if (c.max == 0) return 0;
  return static_cast<std::uint8_t>(((value >> c.shift) & c.max) * 255 / c.max);
}

// Copies an XImage into a BGRA buffer. The colour masks come from the
// window's visual: an image read from a pixmap carries none.
void convert(const XImage& image, const Visual& visual, bool hasAlpha, PixelBuffer& out) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  out.width = width;
  out.height = height;
  out.bytesPerRow = width * 4;
  out.data.resize(std::size_t{out.bytesPerRow} * height);
  const bool bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && visual.red_mask == 0xFF0000 &&
                    visual.green_mask == 0xFF00 && visual.blue_mask == 0xFF;
  if (bgrx) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const char* src = image.data + std::size_t{y} * image.bytes_per_line;
      std::uint8_t* dst = out.data.data() + std::size_t{y} * out.bytesPerRow;
      std::memcpy(dst, src, out.bytesPerRow);
      if (!hasAlpha) {
        // The fourth byte of a window without alpha is undefined.
        auto* pixels = reinterpret_cast<std::uint32_t*>(dst);
        for (std::uint32_t x = 0; x < width; ++x) pixels[x] |= 0xFF000000u;
      }
    }
    return;
  }
  const Channel r = channel(visual.red_mask), g = channel(visual.green_mask), b = channel(visual.blue_mask);
  const Channel a = channel(hasAlpha ? ~(visual.red_mask | visual.green_mask | visual.blue_mask) & 0xFFFFFFFFul : 0);
  XImage& mutableImage = const_cast<XImage&>(image);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out.data.data() + std::size_t{y} * out.bytesPerRow;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(&mutableImage, static_cast<int>(x), static_cast<int>(y));
      dst[x * 4] = scale(pixel, b);
      dst[x * 4 + 1] = scale(pixel, g);
      dst[x * 4 + 2] = scale(pixel, r);
      dst[x * 4 + 3] = hasAlpha ? scale(pixel, a) : 255;
    }
  }
}

// Draws the cursor image (premultiplied ARGB, its top-left at (left, top) in
// buffer coordinates) over the buffer.
void drawCursor(const XFixesCursorImage& cursor, int left, int top, PixelBuffer& buffer) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= static_cast<int>(buffer.height)) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= static_cast<int>(buffer.width)) continue;
      const auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
      const unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = buffer.data.data() + std::size_t(y) * buffer.bytesPerRow + std::size_t(x) * 4;
      const unsigned src[4] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF, alpha};
      for (int k = 0; k < 4; ++k) {
        px[k] = static_cast<std::uint8_t>(std::min(255u, src[k] + (px[k] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

}  // namespace

// ---- WindowPixels --------------------------------------------------------------------------

WindowPixels::WindowPixels(Display* display, ::Window window, Transfer preferred)
    : display_(display), window_(window), transfer_(preferred) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (transfer_ == Transfer::sharedMemory && !XShmQueryVersion(display_, &major, &minor, &pixmaps)) {
    transfer_ = Transfer::getImage;
  }
  ErrorTrap trap(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window_, &attributes)) {
    throw CaptureServiceError(captureWindowGone, "The window is gone");
  }
  XCompositeRedirectWindow(display_, window_, CompositeRedirectAutomatic);
  if (trap.sync() != 0) throw CaptureServiceError(captureWindowGone, "The window cannot be captured");
}

WindowPixels::~WindowPixels() {
  ErrorTrap trap(display_);
  invalidate();
  XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
}

void WindowPixels::releaseImage() {
  if (shmInfo_) {
    auto* info = static_cast<XShmSegmentInfo*>(shmInfo_);
    XShmDetach(display_, info);
    XSync(display_, False);
    shmdt(info->shmaddr);
    delete info;
    shmInfo_ = nullptr;
    if (image_) image_->data = nullptr;  // the segment is not Xlib's to free
  }
  if (image_) {
    XDestroyImage(image_);
    image_ = nullptr;
  }
}

void WindowPixels::invalidate() {
  releaseImage();
  if (pixmap_) {
    XFreePixmap(display_, pixmap_);
    pixmap_ = 0;
  }
}

// Names the window's pixmap and sets up the shared image for its size.
bool WindowPixels::prepare() {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window_, &attributes)) return false;
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) return false;
  width_ = attributes.width;
  height_ = attributes.height;
  depth_ = attributes.depth;
  visual_ = attributes.visual;
  pixmap_ = XCompositeNameWindowPixmap(display_, window_);
  if (transfer_ != Transfer::sharedMemory) return true;

  auto* info = new XShmSegmentInfo{};
  image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, info,
                           static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  if (!image_) {
    delete info;
    transfer_ = Transfer::getImage;
    return true;
  }
  const std::size_t bytes = std::size_t(image_->bytes_per_line) * image_->height;
  info->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  info->shmaddr = info->shmid >= 0 ? static_cast<char*>(shmat(info->shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
  bool attached = false;
  if (info->shmaddr != reinterpret_cast<char*>(-1)) {
    image_->data = info->shmaddr;
    info->readOnly = False;
    ErrorTrap trap(display_);
    attached = XShmAttach(display_, info) && trap.sync() == 0;
  }
  if (info->shmid >= 0) shmctl(info->shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (!attached) {
    // A server on another machine, or no segment to be had: plain images.
    if (info->shmaddr != reinterpret_cast<char*>(-1)) shmdt(info->shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    delete info;
    transfer_ = Transfer::getImage;
    return true;
  }
  shmInfo_ = info;
  return true;
}

bool WindowPixels::read(PixelBuffer& out) {
  ErrorTrap trap(display_);
  if (!pixmap_ && !prepare()) {
    invalidate();
    return false;
  }
  const bool hasAlpha = depth_ == 32;
  if (transfer_ == Transfer::sharedMemory && image_) {
    if (!XShmGetImage(display_, pixmap_, image_, 0, 0, AllPlanes) || trap.sync() != 0) {
      invalidate();
      return false;
    }
    convert(*image_, *visual_, hasAlpha, out);
    return true;
  }
  XImage* image = XGetImage(display_, pixmap_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                            AllPlanes, ZPixmap);
  if (!image || trap.sync() != 0) {
    if (image) XDestroyImage(image);
    invalidate();
    return false;
  }
  convert(*image, *visual_, hasAlpha, out);
  XDestroyImage(image);
  return true;
}

// ---- streams ---------------------------------------------------------------------------------

namespace {

// What a stream object shares with its thread.
struct StreamState {
  std::mutex mutex;
  FrameInterval interval;
  bool showsCursor = true;
  bool started = false;
  bool stopping = false;
  bool stopped = false;  // the thread reported onStopped
  int wake[2] = {-1, -1};

  ~StreamState() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  void poke() {
    char c = 1;
    [[maybe_unused]] auto ignored = ::write(wake[1], &c, 1);
  }
};

class X11Stream final : public CaptureStream {
 public:
  X11Stream(std::string displayName, ::Window window, WindowPixels::Transfer transfer,
            const StreamConfiguration& configuration, std::string label, StreamCallbacks callbacks)
      : displayName_(std::move(displayName)),
        window_(window),
        transfer_(transfer),
        label_(std::move(label)),
        callbacks_(std::move(callbacks)),
        state_(std::make_shared<StreamState>()) {
    state_->interval = configuration.minimumFrameInterval.value_or(FrameInterval{1, 60});
    state_->showsCursor = configuration.showsCursor.value_or(true);
    if (::pipe(state_->wake) != 0) throw CaptureServiceError(captureConnectionFailed, "Cannot create the stream");
  }

  ~X11Stream() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->poke();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed from its own callback; the thread ends after it returns
      } else {
        thread_.join();
      }
    }
  }

  void start() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->started) throw CaptureServiceError(captureAlreadyRunning, "The stream is already running");
      state_->started = true;
    }
    std::promise<std::optional<CaptureServiceError>> ready;
    auto confirmed = ready.get_future();
    thread_ = std::thread(&X11Stream::run, displayName_, window_, transfer_, state_, callbacks_, std::move(ready));
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
    if (auto error = confirmed.get()) {
      thread_.join();
      std::lock_guard lock(state_->mutex);
      state_->started = false;
      throw *error;
    }
  }

  void updateConfiguration(const StreamConfiguration& configuration) override {
    if (configuration.pixelFormat && *configuration.pixelFormat != PixelFormat::bgra8) {
      throw CaptureServiceError(captureUnsupportedFormat, "Unsupported pixel format");
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) throw CaptureServiceError(captureWindowGone, "The stream has stopped");
      if (configuration.minimumFrameInterval) state_->interval = *configuration.minimumFrameInterval;
      if (configuration.showsCursor) state_->showsCursor = *configuration.showsCursor;
    }
    state_->poke();
  }

 private:
  // The stream's queue: sets up (reporting the outcome through `ready`),
  // then delivers the first frame at once and a frame whenever the window
  // was damaged and the minimum interval has passed since the last frame.
  static void run(std::string displayName, ::Window window, WindowPixels::Transfer transfer,
                  std::shared_ptr<StreamState> state, StreamCallbacks callbacks,
                  std::promise<std::optional<CaptureServiceError>> ready) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
      ready.set_value(CaptureServiceError(captureConnectionFailed, "Cannot connect to " + displayName));
      return;
    }
    struct Closer {
      Display* display;
      ~Closer() { XCloseDisplay(display); }
    } closer{display};

    int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
      ready.set_value(CaptureServiceError(captureNotAvailable, "The X server has no Damage extension"));
      return;
    }
    const bool cursorAvailable = XFixesQueryExtension(display, &fixesEvent, &fixesError);

    std::optional<WindowPixels> pixels;
    Damage damage = 0;
    {
      ErrorTrap trap(display);
      try {
        pixels.emplace(display, window, transfer);
      } catch (const CaptureServiceError& error) {
        ready.set_value(error);
        return;
      }
      XSelectInput(display, window, StructureNotifyMask);
      damage = XDamageCreate(display, window, XDamageReportNonEmpty);
      if (trap.sync() != 0) {
        ready.set_value(CaptureServiceError(captureWindowGone, "The window is gone"));
        return;
      }
    }
    ready.set_value(std::nullopt);

    int width = 0, height = 0;
    {
      XWindowAttributes attributes{};
      ErrorTrap trap(display);
      if (XGetWindowAttributes(display, window, &attributes)) width = attributes.width, height = attributes.height;
    }
    bool dirty = true;  // the first frame comes at once
    bool gone = false;
    std::optional<Clock::time_point> lastFrame;
    auto buffer = std::make_shared<PixelBuffer>();
    const int xfd = ConnectionNumber(display);

    for (;;) {
      // Everything the server said so far.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == damageEvent + XDamageNotify) {
          dirty = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == window) {
          // A new size needs a new pixmap; a move only moves the cursor.
          if (event.xconfigure.width != width || event.xconfigure.height != height) pixels->invalidate();
          width = event.xconfigure.width;
          height = event.xconfigure.height;
          dirty = true;
        } else if ((event.type == MapNotify || event.type == UnmapNotify) && event.xany.window == window) {
          pixels->invalidate();
          dirty = true;
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
          gone = true;
        }
      }

      FrameInterval interval;
      bool showsCursor = true;
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) break;
        interval = state->interval;
        showsCursor = state->showsCursor;
        if (gone) state->stopped = true;
      }
      if (gone) {
        if (callbacks.onStopped) callbacks.onStopped(CaptureServiceError(captureWindowGone, "The window is gone"));
        return;  // the destroyed window needs no cleaning up
      }

      int timeout = -1;  // wait for the server or the stream object
      const bool paused = interval.timescale <= 0 || interval.value <= 0;
      if (dirty && !paused) {
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(interval.value) / interval.timescale));
        const auto now = Clock::now();
        if (!lastFrame || now >= *lastFrame + period) {
          XDamageSubtract(display, damage, None, None);  // damage from here on asks for the next frame
          dirty = false;
          // Reuse the buffer when the previous frame's receiver let go of it.
          if (buffer.use_count() > 1) buffer = std::make_shared<PixelBuffer>();
          if (pixels->read(*buffer)) {
            if (showsCursor && cursorAvailable) overlayCursor(display, window, *buffer);
            lastFrame = Clock::now();
            if (callbacks.onSample) callbacks.onSample(CaptureSample{SampleType::screen, buffer});
          }
          continue;
        }
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(*lastFrame + period - now).count());
      }

      XFlush(display);
      if (XPending(display) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        [[maybe_unused]] auto ignored = ::read(state->wake[0], drain, sizeof drain);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // The server went away.
        {
          std::lock_guard lock(state->mutex);
          if (state->stopping) break;
          state->stopped = true;
        }
        if (callbacks.onStopped) {
          callbacks.onStopped(CaptureServiceError(captureConnectionFailed, "The X server closed the connection"));
        }
        return;
      }
    }

    ErrorTrap trap(display);
    XDamageDestroy(display, damage);
    pixels.reset();
  }

  // Draws the pointer's cursor into the frame when it is over the window.
  static void overlayCursor(Display* display, ::Window window, PixelBuffer& buffer) {
    ErrorTrap trap(display);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rootX, &rootY, &child)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (!cursor) return;
    const int left = cursor->x - cursor->xhot - rootX;
    const int top = cursor->y - cursor->yhot - rootY;
    if (left < static_cast<int>(buffer.width) && top < static_cast<int>(buffer.height) && left + cursor->width > 0 &&
        top + cursor->height > 0) {
      drawCursor(*cursor, left, top, buffer);
    }
    XFree(cursor);
  }

  std::string displayName_;
  ::Window window_;
  WindowPixels::Transfer transfer_;
  std::string label_;
  StreamCallbacks callbacks_;
  std::shared_ptr<StreamState> state_;
  std::thread thread_;
};

}  // namespace

// ---- the service -----------------------------------------------------------------------------

X11CaptureService::X11CaptureService(std::shared_ptr<SharedConnection> connection, WindowPixels::Transfer transfer)
    : connection_(std::move(connection)), displayName_(connection_->connection->name()), transfer_(transfer) {}

std::vector<ShareableWindow> X11CaptureService::shareableWindows() {
  std::optional<std::vector<ClientWindow>> clients;
  {
    std::lock_guard lock(connection_->mutex);
    Connection& c = *connection_->connection;
    if (!c.hasComposite() || !c.hasDamage()) {
      throw CaptureServiceError(captureNotAvailable, "The X server cannot capture windows (no Composite or Damage)");
    }
    clients = listClients(c);
  }
  std::vector<ShareableWindow> out;
  if (!clients) return out;
  for (const ClientWindow& client : *clients) {
    if (!client.viewable) continue;
    ShareableWindow w;
    w.windowID = static_cast<std::uint32_t>(client.id);
    w.title = client.title;
    if (client.pid) w.owningApplicationName = applicationName(client);
    w.x = client.x;
    w.y = client.y;
    w.width = client.width;
    w.height = client.height;
    out.push_back(std::move(w));
  }
  return out;
}

std::unique_ptr<CaptureStream> X11CaptureService::createStream(const ShareableWindow& window,
                                                               const StreamConfiguration& configuration,
                                                               const std::string& queueLabel,
                                                               StreamCallbacks callbacks) {
  if (configuration.pixelFormat && *configuration.pixelFormat != PixelFormat::bgra8) {
    throw CaptureServiceError(captureUnsupportedFormat, "Unsupported pixel format");
  }
  if (window.windowID == 0) throw CaptureServiceError(captureWindowGone, "The window is gone");
  return std::make_unique<X11Stream>(displayName_, static_cast<::Window>(window.windowID), transfer_, configuration,
                                     queueLabel, std::move(callbacks));
}

}  // namespace corvane::platform::x11
