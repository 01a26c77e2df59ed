#pragma once

// The panel's content, computed from the application state: which rows
// appear, their texts, the address the QR code carries. Toolkits (terminal,
// tray window) only draw what this computes.

#include <string>
#include <vector>

#include "CorvaneAgent/AppState.h"

namespace corvane {

// "circle.fill" with both permissions, "exclamationmark.circle.fill" otherwise.
std::string menuBarIconName(const PermissionState& permissions);

// The relay URL with wss:// shown as https:// and ws:// as http://.
std::string relayDisplayURL(const std::string& relayURL);

// The address a phone opens: the relay's in relay modes, else this machine's
// (Tailscale, LAN, localhost), followed by "#" and the device ID.
std::string connectURL(const AppState& state);

// The panel as lines of text, top to bottom.
std::vector<std::string> panelLines(const AppState& state);

}  // namespace corvane
