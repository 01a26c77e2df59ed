#pragma once

// The panel's content, computed from the application state: which rows
// appear, their texts, the address the QR code carries. Toolkits (terminal,
// tray window) only draw what this computes.

#include <optional>
#include <string>
#include <utility>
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

// The three segments of the connection-mode control: mode and label.
inline const std::vector<std::pair<std::string, std::string>>& connectionModeSegments() {
  static const std::vector<std::pair<std::string, std::string>> segments = {
      {"direct", "Direct (LAN)"}, {"relay", "Relay"}, {"both", "Both"}};
  return segments;
}

// What the panel shows, top to bottom; absent rows are absent values.
struct PanelModel {
  PermissionState permissions;
  std::optional<std::string> lanURL;        // "https://<LAN address>:<port>"
  std::optional<std::string> tailscaleURL;  // "https://<Tailscale address>:<port>"
  std::string deviceId;
  std::string sessionPin;
  std::string connectURL;
  bool clientConnected = false;
  std::string connectionMode;
  // The relay rows, shown in every mode but "direct".
  bool showsRelay = false;
  bool relayConnected = false;
  std::string relayDisplayURL;
  // client id and name, by name (equal names keep their order)
  std::vector<std::pair<std::string, std::string>> trustedDevices;
  bool operator==(const PanelModel&) const = default;
};

PanelModel panelModel(const AppState& state);

// The panel as lines of text, top to bottom.
std::vector<std::string> panelLines(const AppState& state);

}  // namespace corvane
