#include <gtest/gtest.h>

#include "CorvaneAgent/MenuBarView.h"

namespace corvane {
namespace {

TEST(MenuBarView, ConnectURLFollowsModeAndAddresses) {
  struct Case {
    std::string mode;
    std::optional<std::string> lan;
    std::optional<std::string> tailscale;
    std::string relay;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"direct", std::nullopt, std::nullopt, "wss://r.example", "https://localhost:8000#123456"},
      {"direct", "192.0.2.4", std::nullopt, "wss://r.example", "https://192.0.2.4:8000#123456"},
      {"direct", "192.0.2.4", "100.64.0.9", "wss://r.example", "https://100.64.0.9:8000#123456"},
      {"relay", "192.0.2.4", std::nullopt, "wss://r.example/agent", "https://r.example/agent#123456"},
      {"both", "192.0.2.4", std::nullopt, "ws://10.0.0.7/agent", "http://10.0.0.7/agent#123456"},
      {"Direct", "192.0.2.4", std::nullopt, "wss://r.example", "https://192.0.2.4:8000#123456"},
  };
  for (const Case& c : cases) {
    AppState state;
    state.deviceId = "123456";
    state.connectionMode = c.mode;
    state.lanIP = c.lan;
    state.tailscaleIP = c.tailscale;
    state.relayURL = c.relay;
    EXPECT_EQ(connectURL(state), c.expected) << c.mode;
  }
}

TEST(MenuBarView, RowsAppearByStateAndDevicesSortByName) {
  AppState state;
  state.deviceId = "000042";
  state.sessionPin = "0815";
  state.relayURL = "wss://r.example";
  state.trustedDevices = {{"id-z", "Zed"}, {"id-a", "Anna"}};
  state.lanIP = "192.168.1.20";
  std::vector<std::string> lines = panelLines(state);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("No client"));
  EXPECT_FALSE(has("Relay connecting..."));
  EXPECT_TRUE(has("PIN:        0815"));
  EXPECT_TRUE(has("LAN:        https://192.168.1.20:8000"));
  auto anna = std::find(lines.begin(), lines.end(), "  Anna  (id-a)");
  auto zed = std::find(lines.begin(), lines.end(), "  Zed  (id-z)");
  ASSERT_NE(anna, lines.end());
  EXPECT_LT(anna, zed);

  state.connectionMode = "both";
  state.isClientConnected = true;
  state.trustedDevices.clear();
  lines = panelLines(state);
  EXPECT_TRUE(has("Client connected"));
  EXPECT_TRUE(has("Relay connecting..."));
  EXPECT_TRUE(has("Relay:      https://r.example"));
  EXPECT_FALSE(has("Trusted Devices:"));

  EXPECT_EQ(menuBarIconName({true, true}), "circle.fill");
  EXPECT_EQ(menuBarIconName({true, false}), "exclamationmark.circle.fill");
}

}  // namespace
}  // namespace corvane
