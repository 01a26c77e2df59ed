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

PanelModel panelModel(const AppState& state) {
  PanelModel model;
  model.permissions = state.permissions;
  const std::string port = ":" + std::to_string(state.port);
  if (state.lanIP) model.lanURL = "https://" + *state.lanIP + port;
  if (state.tailscaleIP) model.tailscaleURL = "https://" + *state.tailscaleIP + port;
  model.deviceId = state.deviceId;
  model.sessionPin = state.sessionPin;
  model.connectURL = connectURL(state);
  model.clientConnected = state.isClientConnected;
  model.connectionMode = state.connectionMode;
  model.showsRelay = state.connectionMode != "direct";
  model.relayConnected = state.isRelayConnected;
  model.relayDisplayURL = relayDisplayURL(state.relayURL);
  model.trustedDevices.assign(state.trustedDevices.begin(), state.trustedDevices.end());
  std::stable_sort(model.trustedDevices.begin(), model.trustedDevices.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return model;
}

std::vector<std::string> panelLines(const AppState& state) {
  const PanelModel model = panelModel(state);
  std::vector<std::string> lines;
  lines.push_back("Corvane");
  lines.push_back(std::string("Accessibility:    ") + (model.permissions.accessibilityGranted ? "granted" : "missing"));
  lines.push_back(std::string("Screen Recording: ") +
                  (model.permissions.screenRecordingGranted ? "granted" : "missing"));
  if (model.lanURL) lines.push_back("LAN:        " + *model.lanURL);
  if (model.tailscaleURL) lines.push_back("Tailscale:  " + *model.tailscaleURL);
  lines.push_back("Device ID:  " + model.deviceId);
  lines.push_back("PIN:        " + model.sessionPin);
  lines.push_back("Open:       " + model.connectURL);
  lines.push_back(model.clientConnected ? "Client connected" : "No client");
  lines.push_back("Connection Mode: " + model.connectionMode);
  if (model.showsRelay) {
    lines.push_back(model.relayConnected ? "Relay connected" : "Relay connecting...");
    lines.push_back("Relay:      " + model.relayDisplayURL);
  }
  if (!model.trustedDevices.empty()) {
    lines.push_back("Trusted Devices:");
    for (const auto& [id, name] : model.trustedDevices) lines.push_back("  " + name + "  (" + id + ")");
  }
  return lines;
}

}  // namespace corvane
