#pragma once

// The running applications of an X11 desktop: every process that owns a
// window of the window manager's client list.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/WindowServer.h"

namespace corvane::platform::x11 {

struct SharedConnection;

class X11Applications final : public ApplicationRegistry {
 public:
  explicit X11Applications(std::shared_ptr<SharedConnection> connection);

  // One entry per process id, in order of the processes' start times. The
  // name is that of its front-most window's application (WM_CLASS class,
  // else the process name); the bundle identifier is the desktop file id
  // when a desktop file for the window is found, else the WM_CLASS class.
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> applicationWithPID(std::int64_t pid) override;
  // The largest image of _NET_WM_ICON among the application's windows.
  std::optional<IconImage> iconImage(std::int64_t pid) override;
  // Activates the application's windows back to front through the window
  // manager, so that its front-most window ends up focused and on top.
  bool activate(std::int64_t pid) override;

  // The largest image of a _NET_WM_ICON property's items (width, height,
  // then width * height ARGB pixels, repeated) as premultiplied BGRA;
  // nullopt when the items hold no complete image.
  static std::optional<IconImage> largestIcon(const std::vector<unsigned long>& items);

 private:
  std::optional<std::string> desktopFileId(const std::vector<std::string>& candidates, const std::string& wmClass);

  std::shared_ptr<SharedConnection> connection_;
  std::mutex cacheMutex_;
  std::map<std::string, std::optional<std::string>> startupClassCache_;
};

}  // namespace corvane::platform::x11
