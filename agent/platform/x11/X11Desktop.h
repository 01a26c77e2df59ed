#pragma once

// The X11 desktop backend: every platform service for an X server with an
// EWMH window manager, the Composite, Damage and XTEST extensions, and the
// accessibility bus.

#include <string>

#include "platform/Platform.h"

namespace corvane::platform::x11 {

struct X11Options {
  std::vector<std::string> arguments;  // the command line, program name first
  std::string display;                 // DISPLAY when empty
};

// Builds the backend. The dialog service is left empty: the program supplies
// its own. Throws PlatformUnavailable when the display cannot be opened or
// lacks an extension the backend needs.
Platform makeX11Platform(X11Options options);

}  // namespace corvane::platform::x11
