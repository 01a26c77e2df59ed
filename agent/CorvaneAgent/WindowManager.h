#pragma once

// Knows which desktop windows a client may pick and acts on them as whole
// windows: lists the visible application windows (with an icon saved as a PNG
// file for the web client), brings one to the front, gives one a phone-sized
// frame while remembering its old frame, and puts it back.
//
// All state lives on the manager's strand; every operation runs there, one at
// a time. Nothing here reports an error: a failed window-list query keeps the
// previous list, and a missing application, accessibility element or icon
// quietly ends the operation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

namespace platform {
struct Platform;
struct IconImage;
class AccessibilityService;
class ApplicationRegistry;
class ScreenService;
class WindowServer;
}  // namespace platform

struct WindowManagerOptions {
  // Where icon files go; "$TMPDIR/corvane-icons" ("/tmp/corvane-icons" when
  // TMPDIR is unset or empty) when absent.
  std::optional<std::filesystem::path> iconDirectory;
};

class WindowManager : public WindowManagerService {
 public:
  // The phone-sized frame of mobile mode, centred on the main screen.
  static constexpr double mobileWidth = 430;
  static constexpr double mobileHeight = 932;

  // Uses the platform's window server, application registry, accessibility
  // and screen services, and its process id to leave the agent's own windows
  // out. Creates the icon directory (a failure is ignored).
  WindowManager(Executor executor, const platform::Platform& platform, WindowManagerOptions options = {});
  ~WindowManager() override;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  std::filesystem::path iconDirectory() const override { return iconDir_; }
  Task<void> refresh() override;
  Task<std::vector<WindowInfo>> allWindows() override;
  Task<std::optional<AXFrame>> windowFrame(std::int64_t windowId) override;
  Task<void> focusWindow(std::int64_t windowId) override;
  Task<void> resizeForMobile(std::int64_t windowId) override;
  Task<void> restoreWindow(std::int64_t windowId) override;

  // The icon key as a file name stem: characters outside [A-Za-z0-9._-]
  // become '_', a leading dot becomes '_', an empty key is "_", and the stem
  // is cut to 200 bytes. The result never names a path outside the icon
  // directory.
  static std::string iconFileStem(std::string_view key);

  // The icon as a PNG file's bytes (straight alpha RGBA); empty when the
  // image is malformed or encoding fails.
  static Bytes encodePNG(const platform::IconImage& image);

 private:
  Task<void> doRefresh();
  Task<void> doFocus(std::int64_t windowId);
  Task<void> doResize(std::int64_t windowId);
  Task<void> doRestore(std::int64_t windowId);

  const WindowInfo* listed(std::int64_t windowId) const;
  std::optional<std::string> iconURL(const std::string& key, std::int64_t pid);
  void setFrame(std::int64_t windowId, const std::string& appName, const AXFrame& frame);

  SerialExecutor strand_;
  std::shared_ptr<platform::WindowServer> windowServer_;
  std::shared_ptr<platform::ApplicationRegistry> applications_;
  std::shared_ptr<platform::AccessibilityService> accessibility_;
  std::shared_ptr<platform::ScreenService> screen_;
  std::int64_t ownPID_ = 0;

  std::vector<WindowInfo> windows_;
  std::map<std::int64_t, AXFrame> savedFrames_;
  std::map<std::string, std::string, std::less<>> iconCache_;
  std::filesystem::path iconDir_;
};

}  // namespace corvane
