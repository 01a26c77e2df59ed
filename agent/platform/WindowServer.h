#pragma once

// The window server's list of windows and the registry of running
// applications. Thread-safe; every call is synchronous.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

// A window's bounds as the window server reports them, in points, origin at
// the top-left of the main display. A key the server left out, or gave with a
// value that is not a number, is absent.
struct WindowBounds {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  bool operator==(const WindowBounds&) const = default;
};

// One window description of the window server. Every key may be missing (or
// have a value of the wrong kind, which reads as missing).
struct WindowDescription {
  std::optional<std::int64_t> number;  // the window id
  std::optional<std::int64_t> layer;   // 0 for ordinary application windows
  std::optional<WindowBounds> bounds;
  std::optional<std::string> ownerName;
  std::optional<std::int64_t> ownerPID;
  std::optional<std::string> name;  // the window title
  bool operator==(const WindowDescription&) const = default;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // The on-screen windows, front to back, desktop elements excluded; nullopt
  // when the query fails.
  virtual std::optional<std::vector<WindowDescription>> copyWindowList() = 0;
};

// An application icon as pixels: BGRA, premultiplied alpha, rows top first,
// row stride width * 4.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
  bool operator==(const IconImage&) const = default;
};

struct RunningApplication {
  std::int64_t pid = 0;
  std::string localizedName;
  std::optional<std::string> bundleIdentifier;
  bool operator==(const RunningApplication&) const = default;
};

class ApplicationRegistry {
 public:
  virtual ~ApplicationRegistry() = default;
  // Every running application, in launch order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> applicationWithPID(std::int64_t pid) = 0;
  // The application's icon; nullopt when there is no such application or it
  // has no icon.
  virtual std::optional<IconImage> iconImage(std::int64_t pid) = 0;
  // Brings the application to the front (its windows above all others).
  // False when there is no such application.
  virtual bool activate(std::int64_t pid) = 0;
};

}  // namespace corvane::platform
