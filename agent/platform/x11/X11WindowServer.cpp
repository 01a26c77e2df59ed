#include "platform/x11/X11WindowServer.h"

#include <cmath>

#include "platform/x11/X11Connection.h"

namespace corvane::platform::x11 {

X11WindowServer::X11WindowServer(std::shared_ptr<SharedConnection> connection, std::int64_t ownPID)
    : connection_(std::move(connection)), ownPID_(ownPID) {}

std::optional<std::vector<WindowDescription>> X11WindowServer::copyWindowList() { return list(false); }

std::optional<std::vector<WindowDescription>> X11WindowServer::allWindows() { return list(true); }

std::optional<std::vector<WindowDescription>> X11WindowServer::list(bool includeOwn) {
  std::optional<std::vector<ClientWindow>> clients;
  {
    std::lock_guard lock(connection_->mutex);
    clients = listClients(*connection_->connection);
  }
  if (!clients) return std::nullopt;
  std::vector<WindowDescription> out;
  for (const ClientWindow& client : *clients) {
    if (client.desktop) continue;
    if (!includeOwn && client.pid && *client.pid == ownPID_) continue;
    WindowDescription d;
    d.number = static_cast<std::int64_t>(client.id);
    d.layer = client.layer;
    d.bounds = WindowBounds{client.x, client.y, client.width, client.height};
    d.ownerName = applicationName(client);
    d.ownerPID = client.pid;
    d.name = client.title;
    out.push_back(std::move(d));
  }
  return out;
}

bool X11WindowServer::moveResize(std::uint32_t window, std::optional<AXPoint> position, std::optional<AXSize> size) {
  if (!position && !size) return false;
  if (position && !(std::isfinite(position->x) && std::isfinite(position->y))) return false;
  if (size && !(std::isfinite(size->width) && std::isfinite(size->height) && size->width >= 1 && size->height >= 1)) {
    return false;
  }
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_->connection;
  ErrorTrap trap(c.display());
  XWindowAttributes attributes{};
  if (window == 0 || !XGetWindowAttributes(c.display(), window, &attributes)) return false;
  // A maximized window keeps its frame; take the maximization off first.
  constexpr long removeState = 0;
  c.sendRootMessage(window, c.atom("_NET_WM_STATE"), removeState, static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                    static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2);
  std::optional<double> x, y, width, height;
  if (position) x = position->x, y = position->y;
  if (size) width = size->width, height = size->height;
  requestMoveResize(c, window, x, y, width, height);
  return trap.sync() == 0;
}

}  // namespace corvane::platform::x11
