#include "CorvaneAgent/MenuBarView.h"

#include <algorithm>

namespace corvane {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string menuBarIconName(const PermissionState& permissions) {
  return permissions.accessibilityGranted && permissions.screenRecordingGranted
             ? "circle.fill"
             : "exclamationmark.circle.fill";
}

std::string relayDisplayURL(const std::string& relayURL) {
  return replaceAll(replaceAll(relayURL, "wss://", "https://"), "ws://", "http://");
}

std::string connectURL(const AppState& state) {
  std::string base;
  if (state.connectionMode == "relay" || state.connectionMode == "both") {
    base = relayDisplayURL(state.relayURL);
  } else {
    std::string host = state.tailscaleIP ? *state.tailscaleIP : state.lanIP ? *state.lanIP : "localhost";
    base = "https://" + host + ":" + std::to_string(state.port);
  }
  return base + "#" + state.deviceId;
}

std::vector<std::string> panelLines(const AppState& state) {
  std::vector<std::string> lines;
  lines.push_back("Corvane");
  lines.push_back(std::string("Accessibility:    ") +
                  (state.permissions.accessibilityGranted ? "granted" : "missing"));
  lines.push_back(std::string("Screen Recording: ") +
                  (state.permissions.screenRecordingGranted ? "granted" : "missing"));
  if (state.lanIP) lines.push_back("LAN:        " + *state.lanIP + ":" + std::to_string(state.port));
  if (state.tailscaleIP) {
    lines.push_back("Tailscale:  " + *state.tailscaleIP + ":" + std::to_string(state.port));
  }
  lines.push_back("Device ID:  " + state.deviceId);
  lines.push_back("PIN:        " + state.sessionPin);
  lines.push_back("Open:       " + connectURL(state));
  lines.push_back(state.isClientConnected ? "Client connected" : "No client");
  lines.push_back("Connection Mode: " + state.connectionMode);
  if (state.connectionMode != "direct") {
    lines.push_back(state.isRelayConnected ? "Relay connected" : "Relay connecting...");
    lines.push_back("Relay:      " + relayDisplayURL(state.relayURL));
  }
  if (!state.trustedDevices.empty()) {
    std::vector<std::pair<std::string, std::string>> devices(state.trustedDevices.begin(),
                                                             state.trustedDevices.end());
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    lines.push_back("Trusted Devices:");
    for (const auto& [id, name] : devices) lines.push_back("  " + name + "  (" + id + ")");
  }
  return lines;
}

}  // namespace corvane
