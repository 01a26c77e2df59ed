#pragma once

// One desktop backend: an instance of every platform service. The services of
// one Platform may be the same object behind several interfaces; the
// shared_ptrs keep the backend alive as long as any service is held.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/Capture.h"
#include "platform/Dialog.h"
#include "platform/Events.h"
#include "platform/Permissions.h"
#include "platform/Screen.h"
#include "platform/System.h"
#include "platform/WindowServer.h"

namespace corvane::platform {

struct Platform {
  std::string name;  // "sim" or "x11"
  std::shared_ptr<AccessibilityService> accessibility;
  std::shared_ptr<EventPoster> events;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<ApplicationRegistry> applications;
  std::shared_ptr<ScreenService> screen;
  std::shared_ptr<CaptureService> capture;
  std::shared_ptr<PermissionsService> permissions;
  std::shared_ptr<DialogService> dialog;
  std::shared_ptr<SystemService> system;
};

struct PlatformOptions {
  std::vector<std::string> arguments;  // the command line, program name first
};

// An unknown backend name, or a backend that is not built here.
class PlatformUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "x11" when DISPLAY is set and not empty, else "sim".
std::string defaultPlatformName();

// Builds the backend named "sim" or "x11". Throws PlatformUnavailable.
Platform makePlatform(std::string_view name, PlatformOptions options = {});

}  // namespace corvane::platform
