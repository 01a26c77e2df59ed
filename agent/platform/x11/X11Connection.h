#pragma once

// A connection to the X server and what every X11 service reads through it:
// atoms, window properties, the window manager's client list.
//
// Xlib connections are not thread-safe: every thread that talks to the
// server uses a connection of its own, or one behind a mutex.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/WindowServer.h"

namespace corvane::platform::x11 {

// Collects the X protocol errors of one thread while it lives, instead of
// letting Xlib end the process. Installs the process's error handler on
// first use.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits until the server handled every request sent so far; the first
  // error code since the trap was set (0 for none).
  int sync();

 private:
  Display* display_;
  int outer_;
};

class Connection {
 public:
  // Opens the display `name` (DISPLAY when empty); null when that fails.
  static std::unique_ptr<Connection> open(const std::string& name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  ::Window root() const { return root_; }
  // The display string this connection was opened with.
  const std::string& name() const { return name_; }

  Atom atom(const char* name);

  // A property of 32-bit items (CARDINAL, WINDOW, ATOM ...), as Xlib hands
  // them out (one long each). At most `maxItems` items; nullopt when absent
  // or of another format.
  std::optional<std::vector<unsigned long>> longs(::Window window, Atom property, long maxItems = 1 << 20);
  std::optional<unsigned long> cardinal(::Window window, Atom property);
  // A UTF8_STRING property.
  std::optional<std::string> utf8(::Window window, Atom property);
  // WM_NAME-style text in any encoding Xlib knows, as UTF-8.
  std::optional<std::string> text(::Window window, Atom property);

  // Whether the server offers the extension (and the version we need).
  bool hasComposite();
  bool hasDamage();

  // Sends an EWMH client message about `window` to the root window.
  void sendRootMessage(::Window window, Atom type, long l0, long l1 = 0, long l2 = 0, long l3 = 0, long l4 = 0);

 private:
  Connection(Display* display, std::string name);
  Display* display_;
  ::Window root_;
  std::string name_;
  std::unordered_map<std::string, Atom> atoms_;
};

// One connection shared by several services, used one call at a time.
struct SharedConnection {
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
};

// A top-level application window as the window manager lists it.
struct ClientWindow {
  ::Window id = 0;
  std::optional<std::int64_t> pid;             // _NET_WM_PID
  std::optional<std::string> title;            // _NET_WM_NAME, else WM_NAME
  std::optional<std::string> instanceName;     // WM_CLASS, first part
  std::optional<std::string> className;        // WM_CLASS, second part
  std::optional<std::string> applicationId;    // _GTK_APPLICATION_ID
  bool viewable = false;                       // mapped, and its parents too
  bool ordinary = false;                       // a normal or dialog window
  bool desktop = false;                        // the desktop background
  std::int64_t layer = 0;                      // 0 for ordinary windows
  double x = 0, y = 0, width = 0, height = 0;  // root coordinates, the client area
  bool operator==(const ClientWindow&) const = default;
};

// The window manager's clients, front to back (stacking order when the
// window manager publishes it, else its client list reversed). Windows that
// vanish while being read are left out; nullopt when no window manager
// publishes a client list.
std::optional<std::vector<ClientWindow>> listClients(Connection& connection);

// The name of a process (/proc/<pid>/comm); nullopt when unknown.
std::optional<std::string> processName(std::int64_t pid);

// The application name of a window: its WM_CLASS class, else the name of its
// process.
std::optional<std::string> applicationName(const ClientWindow& window);

// Asks the window manager to move and/or resize the client window; the
// position is the client area's top-left corner in root coordinates.
void requestMoveResize(Connection& connection, ::Window window, std::optional<double> x, std::optional<double> y,
                       std::optional<double> width, std::optional<double> height);

// Asks the window manager to activate (focus and raise) the client window.
void requestActivate(Connection& connection, ::Window window);

}  // namespace corvane::platform::x11
