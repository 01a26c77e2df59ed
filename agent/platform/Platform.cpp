#include "platform/Platform.h"

#include <cstdlib>

#include "platform/sim/SimDesktop.h"

namespace corvane::platform {

std::string defaultPlatformName() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? "x11" : "sim";
}

Platform makePlatform(std::string_view name, PlatformOptions options) {
  if (name == "sim") return sim::SimDesktop::create(sim::SimOptions{std::move(options.arguments)})->platform();
  if (name == "x11") throw PlatformUnavailable("the x11 platform is not built yet");
  throw PlatformUnavailable("unknown platform \"" + std::string(name) + "\"");
}

}  // namespace corvane::platform
