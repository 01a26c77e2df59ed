// The corvane-agent program from the outside, on the simulated desktop: a
// phone-like client fetches the PIN from the loopback-only auto-token, joins
// over wss, receives the window list, frames and accessibility trees, presses
// a button, and the program ends cleanly on SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../VirtualDesktop.h"
#include "AgentProcess.h"

namespace corvane {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::be32;
using testing_support::eventually;
using testing_support::findNode;
using testing_support::Phone;

TEST(AgentProcess, APhoneJoinsSeesTheDesktopAndOperatesIt) {
  AgentProcess agent;
  Phone phone;
  ASSERT_TRUE(eventually([&] { return agent.log().find("[SessionManager] Device ID: ") != std::string::npos; },
                         60s))
      << agent.log();

  // The PIN: from the loopback-only auto-token, and on the panel.
  std::string pin = phone.get(agent.port(), "/auto-token");
  ASSERT_EQ(pin.size(), 4u) << agent.log();
  EXPECT_NE(agent.panel().find("PIN:        " + pin), std::string::npos);
  EXPECT_EQ(agent.log().find(pin + "\n"), std::string::npos) << "the PIN must never be logged";
  EXPECT_NE(phone.get(agent.port(), "/").find("<title>Corvane</title>"), std::string::npos);

  phone.open(agent.port());
  phone.send({ClientMessage::ConnectionRequest{"e2e-phone", "Test Phone", pin}});
  ASSERT_TRUE(phone.readUntil([&] {
    return !phone.all<ServerMessage::WindowList>().empty() &&
           !phone.all<ServerMessage::AXTreeSnapshot>().empty() && !phone.frames.empty();
  })) << agent.log();

  auto responses = phone.all<ServerMessage::ConnectionResponse>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0], (ServerMessage::ConnectionResponse{"e2e-phone", true, false}));

  const std::vector<WindowInfo> windows = phone.all<ServerMessage::WindowList>()[0].windows;
  std::vector<std::string> apps;
  for (const WindowInfo& window : windows) apps.push_back(window.app);
  EXPECT_EQ(apps, (std::vector<std::string>{"Notes", "Counter", "Clock"}));

  const std::string& frame = phone.frames[0];
  ASSERT_GT(frame.size(), 26u);
  EXPECT_EQ(std::uint8_t(frame[24]), 0xFF);
  EXPECT_EQ(std::uint8_t(frame[25]), 0xD8) << "a JPEG follows the 24-byte header";
  EXPECT_EQ(be32(frame, 4), 1u) << "the first frame carries sequence 1";

  // Work in the Counter window: focus it, find its button, press it.
  const std::int64_t counter = windows.at(1).windowId;
  phone.send({ClientMessage::WindowFocus{counter}});
  const AXNode* button = nullptr;
  ASSERT_TRUE(phone.readUntil([&] {
    for (const auto& snapshot : phone.all<ServerMessage::AXTreeSnapshot>()) {
      if (snapshot.windowID != counter) continue;
      static AXNode tree;
      tree = snapshot.tree;
      button = findNode(tree, [](const AXNode& n) { return n.title == std::optional<std::string>("Increment"); });
      if (button) return true;
    }
    return false;
  })) << agent.log();

  // A tap in the middle of the button, in pixels of the window's image.
  const double scale = 2.0;
  phone.send({ClientMessage::Click{counter, (button->frame.x + button->frame.width / 2) * scale,
                                   (button->frame.y + button->frame.height / 2) * scale}});
  EXPECT_TRUE(phone.readUntil([&] {
    return !phone.texts.empty() && phone.texts.back().find("Count: 1") != std::string::npos;
  })) << "the press reaches the desktop and comes back as a tree change";

  // Then through the accessibility view's button.
  phone.send({ClientMessage::InputAction{"AXPress", button->id, counter}});
  EXPECT_TRUE(phone.readUntil([&] { return phone.texts.back().find("Count: 2") != std::string::npos; }))
      << agent.log();

  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

TEST(AgentProcess, ABusyPortIsLoggedAndThePanelStaysUp) {
  boost::asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  AgentProcess::Options options;
  options.port = holder.local_endpoint().port();
  AgentProcess agent(options);
  ASSERT_TRUE(eventually([&] { return agent.log().find("[App] Failed to start: ") != std::string::npos; }, 60s))
      << agent.log();
  EXPECT_NE(agent.panel().find("Device ID:  "), std::string::npos) << agent.panel();
  EXPECT_NE(agent.panel().find("PIN:        "), std::string::npos);
  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

TEST(AgentProcess, TheTrayPanelOpensOnADesktopWithoutATrayHost) {
  testing_support::VirtualDesktop desktop;
  AgentProcess::Options options;
  options.arguments = {"--ui", "gtk"};
  options.environment = {"DISPLAY=" + desktop.display(),
                         std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  AgentProcess agent(options);
  ASSERT_TRUE(eventually([&] { return desktop.windowViewable("Corvane"); }, 60s)) << agent.log();
  // The panel is the window; standard output stays empty.
  EXPECT_EQ(agent.panel(), "");
  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

}  // namespace
}  // namespace corvane
