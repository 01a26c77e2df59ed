#pragma once

// The window list of an X11 desktop (the EWMH window manager's clients) and
// the window manager requests that act on single windows.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/WindowServer.h"

namespace corvane::platform::x11 {

struct SharedConnection;

class X11WindowServer final : public WindowServer {
 public:
  // Windows of the process `ownPID` (the agent's own) are left out of
  // copyWindowList().
  X11WindowServer(std::shared_ptr<SharedConnection> connection, std::int64_t ownPID);

  // The window manager's clients, front to back: number (the X window id),
  // layer (0 for mapped normal and dialog windows), bounds of the client area
  // in root coordinates, owner name (WM_CLASS class, else the process name),
  // owner pid (_NET_WM_PID) and title. The desktop window is left out.
  std::optional<std::vector<WindowDescription>> copyWindowList() override;

  // The same list with the agent's own windows kept.
  std::optional<std::vector<WindowDescription>> allWindows();

  // Asks the window manager to give the window this client-area position
  // and/or size (a maximized window is unmaximized first). False when the
  // window does not exist or nothing was asked.
  bool moveResize(std::uint32_t window, std::optional<AXPoint> position, std::optional<AXSize> size);

 private:
  std::optional<std::vector<WindowDescription>> list(bool includeOwn);

  std::shared_ptr<SharedConnection> connection_;
  std::int64_t ownPID_;
};

}  // namespace corvane::platform::x11
