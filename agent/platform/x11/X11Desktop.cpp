#include "platform/x11/X11Desktop.h"

#include <unistd.h>

#include <X11/extensions/XTest.h>

#include <cstdlib>

#include "platform/ProcessSystem.h"
#include "platform/x11/AtspiAccessibility.h"
#include "platform/x11/X11Applications.h"
#include "platform/x11/X11Capture.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11WindowServer.h"

namespace corvane::platform::x11 {
namespace {

// The root window's size; windows are drawn at one pixel per point.
class X11Screen final : public ScreenService {
 public:
  explicit X11Screen(std::shared_ptr<SharedConnection> connection) : connection_(std::move(connection)) {}

  std::optional<ScreenSize> mainScreenSize() override {
    std::lock_guard lock(connection_->mutex);
    Display* dpy = connection_->connection->display();
    const int screen = DefaultScreen(dpy);
    return ScreenSize{static_cast<double>(DisplayWidth(dpy, screen)), static_cast<double>(DisplayHeight(dpy, screen))};
  }

  double backingScaleFactor() override { return 1.0; }

 private:
  std::shared_ptr<SharedConnection> connection_;
};

// Accessibility is the accessibility service's own verdict; capture needs
// Composite and Damage on the server, which no prompt can grant.
class X11Permissions final : public PermissionsService {
 public:
  X11Permissions(std::shared_ptr<SharedConnection> connection, std::shared_ptr<AccessibilityService> accessibility)
      : connection_(std::move(connection)), accessibility_(std::move(accessibility)) {}

  bool accessibilityTrusted() override { return accessibility_->isProcessTrusted(); }

  bool screenCapturePreflight() override {
    std::lock_guard lock(connection_->mutex);
    return connection_->connection->hasComposite() && connection_->connection->hasDamage();
  }

  bool requestScreenCaptureAccess() override { return screenCapturePreflight(); }

 private:
  std::shared_ptr<SharedConnection> connection_;
  std::shared_ptr<AccessibilityService> accessibility_;
};

}  // namespace

Platform makeX11Platform(X11Options options) {
  auto shared = std::make_shared<SharedConnection>();
  shared->connection = Connection::open(options.display);
  if (!shared->connection) {
    const char* env = std::getenv("DISPLAY");
    const std::string name = !options.display.empty() ? options.display : env ? env : "";
    throw PlatformUnavailable(name.empty() ? "cannot open the X display: DISPLAY is not set"
                                           : "cannot open the X display \"" + name + "\"");
  }
  Connection& c = *shared->connection;
  if (!c.hasComposite()) throw PlatformUnavailable("the X server " + c.name() + " has no Composite extension (0.2 or later)");
  if (!c.hasDamage()) throw PlatformUnavailable("the X server " + c.name() + " has no Damage extension");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(c.display(), &event, &error, &major, &minor)) {
    throw PlatformUnavailable("the X server " + c.name() + " has no XTEST extension");
  }

  auto system = std::make_shared<ProcessSystem>(std::move(options.arguments));
  auto windowServer = std::make_shared<X11WindowServer>(shared, system->processID());

  AtspiWindowSupport support;
  std::weak_ptr<X11WindowServer> weakServer = windowServer;
  support.windowList = [weakServer]() -> std::optional<std::vector<WindowDescription>> {
    auto server = weakServer.lock();
    if (!server) return std::nullopt;
    return server->allWindows();
  };
  support.moveResize = [weakServer](std::uint32_t window, std::optional<AXPoint> position,
                                    std::optional<AXSize> size) {
    auto server = weakServer.lock();
    return server && server->moveResize(window, position, size);
  };

  Platform p;
  p.name = "x11";
  p.accessibility = makeAtspiAccessibility(std::move(support));
  try {
    p.events = std::make_shared<X11EventPoster>(c.name());
  } catch (const std::runtime_error& failure) {
    throw PlatformUnavailable(failure.what());
  }
  p.windowServer = windowServer;
  p.applications = std::make_shared<X11Applications>(shared);
  p.screen = std::make_shared<X11Screen>(shared);
  p.capture = std::make_shared<X11CaptureService>(shared);
  p.permissions = std::make_shared<X11Permissions>(shared, p.accessibility);
  p.dialog = nullptr;
  p.system = system;
  return p;
}

}  // namespace corvane::platform::x11
