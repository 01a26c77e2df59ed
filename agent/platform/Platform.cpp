#include "platform/Platform.h"

#include <cstdlib>

#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Desktop.h"

namespace corvane::platform {

std::string defaultPlatformName() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? "x11" : "sim";
}

Platform makePlatform(std::string_view name, PlatformOptions options) {
  if (name == "sim") return sim::SimDesktop::create(sim::SimOptions{std::move(options.arguments)})->platform();
  if (name == "x11") return x11::makeX11Platform(x11::X11Options{std::move(options.arguments), {}});
  throw PlatformUnavailable("unknown platform \"" + std::string(name) + "\"");
}

}  // namespace corvane::platform
