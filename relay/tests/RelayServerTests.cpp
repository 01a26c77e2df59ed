// The relay in-process with scripted agents and phones on 127.0.0.1.

#include "CorvaneRelay/RelayServer.h"

#include <gtest/gtest.h>

#include "CorvaneAgent/TLSManager.h"
#include "RelayTestSupport.h"

namespace corvane::relay {
namespace {

using namespace testing;

constexpr std::uint16_t kPhoneLeft = 4000;
constexpr std::uint16_t kPhoneBusy = 4001;
constexpr std::uint16_t kDeviceIdInUse = 4002;
constexpr std::uint16_t kDesktopAbsent = 4003;
constexpr std::uint16_t kDesktopLeft = 4004;

const std::string kAgent = "/agent?deviceId=123456";
const std::string kPhone = "/client?deviceId=123456";

Received text(std::string data) { return {true, std::move(data)}; }
Received binary(std::string data) { return {false, std::move(data)}; }

bool paired(InProcessRelay& relay, std::size_t agents = 1) {
  return eventually([&] {
    RelayStats s = relay.stats();
    return s.agents == agents && s.phones == agents;
  });
}

TEST(RelayServer, ForwardsBetweenAPhoneAndItsAgent) {
  InProcessRelay relay;
  EXPECT_EQ(httpGet(relay.port(), "/").second, "<!doctype html><title>Corvane</title>\n");

  // The phone comes first: what it says waits for the agent.
  ScriptedPeer phone(relay.port(), kPhone);
  ASSERT_TRUE(phone.isOpen());
  phone.sendText(R"({"type":"connectionRequest"})");
  ASSERT_TRUE(eventually([&] { return relay.stats().phones == 1; }));
  ScriptedPeer agent(relay.port(), kAgent);
  ASSERT_TRUE(agent.isOpen());
  EXPECT_EQ(agent.read(), text(R"({"type":"connectionRequest"})"));

  // The agent's heartbeat is for the relay; its text and frames go on as
  // they are, in order.
  const std::string frame("\x00\x00\x00\x07\x00\x00\x00\x01 header....\xFF\xD8 jpeg", 27);
  agent.sendText(R"({"type":"heartbeat"})");
  agent.sendText(R"({"type":"windowList","windows":[]})");
  agent.sendBinary(frame);
  EXPECT_EQ(phone.read(), text(R"({"type":"windowList","windows":[]})"));
  EXPECT_EQ(phone.read(), binary(frame));

  // A phone's binary message carries nothing for the agent; the largest
  // message the agent itself accepts passes.
  phone.sendBinary("ignored");
  const std::string largest = R"({"type":"typeText","text":")" + std::string(16384 - 29, 'x') + R"("})";
  ASSERT_EQ(largest.size(), 16384u);
  phone.sendText(largest);
  EXPECT_EQ(agent.read(), text(largest));
  phone.sendText(R"({"type":"heartbeat"})");
  EXPECT_EQ(agent.read(), text(R"({"type":"heartbeat"})")) << "a phone's heartbeat is the agent's business";
}

TEST(RelayServer, OnePhonePerDesktopAndOneAgentPerDeviceId) {
  InProcessRelay relay;
  ScriptedPeer agent(relay.port(), kAgent);
  ScriptedPeer phone(relay.port(), kPhone);
  ASSERT_TRUE(paired(relay));

  ScriptedPeer secondPhone(relay.port(), kPhone);
  ASSERT_TRUE(secondPhone.isOpen());
  EXPECT_EQ(secondPhone.waitForClose(), kPhoneBusy);
  EXPECT_EQ(secondPhone.closeReason(), "Another phone is connected to this desktop");
  ScriptedPeer secondAgent(relay.port(), kAgent);
  EXPECT_EQ(secondAgent.waitForClose(), kDeviceIdInUse);
  EXPECT_EQ(secondAgent.closeReason(), "Another agent is connected with this device id");

  // The pair that was there is untouched; another device id is another desktop.
  phone.sendText("from the phone");
  EXPECT_EQ(agent.read(), text("from the phone"));
  agent.sendText("from the agent");
  EXPECT_EQ(phone.read(), text("from the agent"));
  ScriptedPeer otherAgent(relay.port(), "/agent?deviceId=654321");
  ScriptedPeer otherPhone(relay.port(), "/client?deviceId=654321");
  ASSERT_TRUE(paired(relay, 2));
  otherPhone.sendText("other");
  EXPECT_EQ(otherAgent.read(), text("other"));
}

TEST(RelayServer, APairEndsWithEitherSideSoNoPhoneInheritsAnAdmission) {
  InProcessRelay relay;
  {
    // A phone that leaves before its agent comes leaves nothing behind.
    ScriptedPeer early(relay.port(), kPhone);
    early.sendText("pin of the early phone");
    ASSERT_TRUE(eventually([&] { return relay.stats().phones == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return relay.stats().phones == 0; }));

  auto agent = std::make_unique<ScriptedPeer>(relay.port(), kAgent);
  auto phone = std::make_unique<ScriptedPeer>(relay.port(), kPhone);
  ASSERT_TRUE(paired(relay));
  phone->sendText("first phone");
  EXPECT_EQ(agent->read(), text("first phone")) << "nothing of the early phone reaches the agent";

  // The phone leaves: the agent's link, admitted for it, is ended.
  phone->close();
  EXPECT_EQ(agent->waitForClose(), kPhoneLeft);
  EXPECT_EQ(agent->closeReason(), "The phone disconnected");

  // The agent comes back; the next phone meets a fresh link.
  agent = std::make_unique<ScriptedPeer>(relay.port(), kAgent);
  phone = std::make_unique<ScriptedPeer>(relay.port(), kPhone);
  ASSERT_TRUE(paired(relay));
  phone->sendText("second phone");
  EXPECT_EQ(agent->read(), text("second phone"));

  // The agent leaves: its phone is told and must start again.
  agent->close();
  EXPECT_EQ(phone->waitForClose(), kDesktopLeft);
  EXPECT_EQ(phone->closeReason(), "The desktop disconnected");
  EXPECT_TRUE(eventually([&] { return relay.stats().agents == 0 && relay.stats().phones == 0; }));
}

TEST(RelayServer, ASlowPhoneLosesFramesNotMemoryAndIsClosedWhenTextPilesUp) {
  RelayServerOptions options;
  options.toPhone = SendQueueLimits{2, 4096, 256 << 10};
  InProcessRelay relay(options);
  ScriptedPeer agent(relay.port(), kAgent);
  ScriptedPeer phone(relay.port(), kPhone);  // never reads
  ASSERT_TRUE(paired(relay));

  // 64 MB of frames: far more than the socket buffers hold.
  const std::string frame(256 << 10, 'f');
  for (int i = 0; i < 256; ++i) agent.sendBinary(frame);
  ASSERT_TRUE(eventually([&] { return relay.stats().framesDropped > 0; }, 30s));
  EXPECT_LE(relay.stats().queuedBytes, 3 * frame.size()) << "one frame being written and two waiting at most";
  EXPECT_EQ(relay.stats().phones, 1u) << "losing frames is no reason to close";

  // Text must not be lost: past the bound the phone is given up, and with
  // it the agent's link.
  const std::string message(16 << 10, 't');
  for (int i = 0; i < 20; ++i) agent.sendText(message);
  EXPECT_EQ(agent.waitForClose(), kPhoneLeft);
  EXPECT_TRUE(eventually([&] { return relay.stats().phones == 0 && relay.stats().queuedBytes == 0; }));
}

TEST(RelayServer, LimitsAndTimeouts) {
  RelayServerOptions options;
  options.phoneIdleTimeout = 400ms;
  options.phoneWaitTimeout = 300ms;
  options.maxHeldBytes = 1000;
  InProcessRelay relay(options);

  // Upgrades the relay does not take.
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    unsigned status;
  };
  const std::vector<Case> refused = {
      {"/", std::nullopt, 404},
      {"/agent?deviceId=../../x", std::nullopt, 400},
      {"/client", std::nullopt, 400},
      {"/client?deviceId=" + std::string(65, '1'), std::nullopt, 400},
      {kPhone, "https://elsewhere.example", 403},
  };
  for (const auto& c : refused) {
    ScriptedPeer peer(relay.port(), c.target, {.origin = c.origin});
    EXPECT_FALSE(peer.isOpen()) << c.target;
    EXPECT_EQ(peer.handshakeStatus(), c.status) << c.target;
  }
  ScriptedPeer samePage(relay.port(), kPhone, {.origin = "http://127.0.0.1:1"});
  EXPECT_TRUE(samePage.isOpen()) << "the relay's own page";

  // A phone waits for its desktop only so long.
  EXPECT_EQ(samePage.waitForClose(), kDesktopAbsent);
  EXPECT_EQ(samePage.closeReason(), "The desktop is not connected");

  // A phone that says too much before its desktop comes.
  ScriptedPeer talkative(relay.port(), kPhone);
  talkative.sendText(std::string(600, 'a'));
  talkative.sendText(std::string(600, 'b'));
  EXPECT_EQ(talkative.waitForClose(), 1008);

  ScriptedPeer agent(relay.port(), kAgent);
  ASSERT_TRUE(eventually([&] { return relay.stats().agents == 1; }));
  {
    // One byte over the agent's own limit.
    ScriptedPeer phone(relay.port(), kPhone);
    ASSERT_TRUE(paired(relay));
    phone.sendText(std::string(16385, 'x'));
    EXPECT_EQ(phone.waitForClose(), 1009);
    EXPECT_EQ(agent.waitForClose(), kPhoneLeft);
  }
  ScriptedPeer agentAgain(relay.port(), kAgent);
  {
    // A phone that neither reads nor answers pings is closed when idle.
    ScriptedPeer silent(relay.port(), kPhone);
    ASSERT_TRUE(paired(relay));
    EXPECT_TRUE(eventually([&] { return relay.stats().phones == 0; }, 5s));
  }
}

TEST(RelayServer, ServesPagesAndRelaysOverTLS) {
  testing_support::TempDir certDir("corvane-relay-cert");
  TLSManager certificates(certDir.path());
  RelayServerOptions options;
  options.tls = certificates.tlsConfiguration();
  InProcessRelay relay(options);

  ScriptedPeer::Options overTLS;
  overTLS.tls = true;
  ScriptedPeer agent(relay.port(), kAgent, overTLS);
  ScriptedPeer phone(relay.port(), kPhone, overTLS);
  ASSERT_TRUE(agent.isOpen() && phone.isOpen());
  ASSERT_TRUE(paired(relay));
  phone.sendText("over tls");
  EXPECT_EQ(agent.read(), text("over tls"));
  EXPECT_EQ(ScriptedPeer(relay.port(), kPhone).isOpen(), false) << "plain WebSocket on the TLS port";
}

}  // namespace
}  // namespace corvane::relay
