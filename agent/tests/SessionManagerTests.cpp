#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "CorvaneAgent/SessionManager.h"
#include "tests/TempDir.h"
#include "platform/sim/SimDesktop.h"

namespace corvane {
namespace {

namespace sim = platform::sim;

// ---- recording stand-ins for the network services and the desktop services --

// What left the agent, in order: "to:<id> <json>", "all <json>", "frame <window>",
// "relay <json>", "relayFrame <window> <seq>".
struct Outbox {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
};

class RecordingServer : public WebSocketServerService {
 public:
  explicit RecordingServer(Outbox& out) : out_(out) {}
  std::map<std::string, std::string> addresses;
  std::set<std::string> admitted;
  std::vector<std::string> buffer;  // every broadcast text; its index + 1 is its number
  std::optional<int> startedPort;
  std::optional<std::string> autoToken;
  bool failStart = false;

  Task<void> start(int port, std::optional<ServerTLSConfig>, std::filesystem::path,
                   std::optional<std::filesystem::path>, std::string token, MessageRouterDelegate&) override {
    if (failStart) throw std::runtime_error("Address already in use");
    startedPort = port;
    autoToken = token;
    co_return;
  }
  Task<void> sendJSON(ServerMessage message) override {
    std::string text = encodeJSON(message);
    buffer.push_back(text);
    out_.add("all " + text);
    co_return;
  }
  Task<void> sendJSON(ServerMessage message, std::string clientId) override {
    out_.add("to:" + clientId + " " + encodeJSON(message));
    co_return;
  }
  Task<void> admitClient(std::string clientId) override {
    admitted.insert(clientId);
    co_return;
  }
  Task<void> sendJPEGFrame(std::uint32_t windowID, Bytes, std::uint16_t, std::uint16_t) override {
    out_.add("frame " + std::to_string(windowID));
    co_return;
  }
  Task<std::vector<std::string>> eventsAfterSeq(std::int64_t seq) override {
    std::vector<std::string> after;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (static_cast<std::int64_t>(i + 1) > seq) after.push_back(buffer[i]);
    }
    co_return after;
  }
  Task<std::optional<std::string>> peerAddress(std::string clientId) override {
    auto it = addresses.find(clientId);
    if (it == addresses.end()) co_return std::nullopt;
    co_return it->second;
  }
  void setDisconnectObserver(std::function<void(std::string)> o) override { disconnected = std::move(o); }
  std::function<void(std::string)> disconnected;

 private:
  Outbox& out_;
};

class RecordingRelay : public RelayClientService {
 public:
  explicit RecordingRelay(Outbox& out) : out_(out) {}
  bool connected = false;
  std::optional<RelayConfig> config;
  std::function<void(bool)> observer;

  Task<void> connect(RelayConfig c, MessageRouterDelegate&) override {
    config = c;
    co_return;
  }
  Task<bool> isConnected() override { co_return connected; }
  Task<void> sendJSON(std::string json) override {
    out_.add("relay " + json);
    co_return;
  }
  Task<void> sendBinary(Bytes frame) override {
    std::uint32_t window = (frame[0] << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
    std::uint32_t seq = (frame[4] << 24) | (frame[5] << 16) | (frame[6] << 8) | frame[7];
    out_.add("relayFrame " + std::to_string(window) + " " + std::to_string(seq));
    co_return;
  }
  void setLinkObserver(std::function<void(bool)> o) override { observer = std::move(o); }

 private:
  Outbox& out_;
};

class FixedTLS : public TLSManagerService {
 public:
  bool fail = false;
  ServerTLSConfig tlsConfiguration() override {
    if (fail) throw TLSError();
    return {"cert", "key", {"http/1.1"}};
  }
  std::optional<std::string> lanIPAddress() override { return "192.0.2.10"; }
  std::optional<std::string> tailscaleIPAddress() override { return std::nullopt; }
};

class RecordingPoller : public AXTreePollerService {
 public:
  std::vector<std::string> calls;
  std::map<std::int64_t, AXNode> trees;
  std::optional<InputError> actionError;
  AXTreePollerDelegate* delegate = nullptr;

  void setDelegate(AXTreePollerDelegate* d) override { delegate = d; }
  Task<void> startPolling(std::int64_t id, AXElementHandle element, AXFrame) override {
    calls.push_back("startPolling " + std::to_string(id) + (element ? "" : " without element"));
    co_return;
  }
  Task<void> setActiveWindow(std::int64_t id) override {
    calls.push_back("setActiveWindow " + std::to_string(id));
    co_return;
  }
  Task<void> start() override {
    calls.push_back("start");
    co_return;
  }
  Task<std::optional<AXNode>> latestTree(std::int64_t id) override {
    auto it = trees.find(id);
    if (it == trees.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<void> performAction(std::string action, std::string elementId, std::int64_t id,
                           InputInjectorService&) override {
    calls.push_back("performAction " + action + " " + elementId + " " + std::to_string(id));
    if (actionError) throw *actionError;
    co_return;
  }
};

class RecordingInjector : public InputInjectorService {
 public:
  std::vector<std::string> calls;
  static std::string n(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
  }
  Task<void> click(double x, double y) override { return note("click " + n(x) + "," + n(y)); }
  Task<void> doubleClick(double x, double y) override { return note("doubleClick " + n(x) + "," + n(y)); }
  Task<void> rightClick(double x, double y) override { return note("rightClick " + n(x) + "," + n(y)); }
  Task<void> scroll(double x, double y, double dx, double dy) override {
    return note("scroll " + n(x) + "," + n(y) + " " + n(dx) + "," + n(dy));
  }
  Task<void> drag(double sx, double sy, double ex, double ey) override {
    return note("drag " + n(sx) + "," + n(sy) + " " + n(ex) + "," + n(ey));
  }
  Task<void> keystroke(std::int64_t key, std::vector<std::string> mods) override {
    std::string line = "keystroke " + std::to_string(key);
    for (auto& m : mods) line += " " + m;
    return note(line);
  }
  Task<void> typeText(std::string text) override { return note("typeText " + text); }
  Task<void> performAction(std::string, AXElementHandle) override { co_return; }

 private:
  Task<void> note(std::string line) {
    calls.push_back(std::move(line));
    co_return;
  }
};

class RecordingCapture : public ScreenCaptureService {
 public:
  std::map<std::uint32_t, int> fps;  // captured windows and their rates
  std::vector<std::string> calls;
  std::set<std::uint32_t> failing;
  FrameCallback onFrame;

  Task<void> startCapture(std::uint32_t id, int rate) override {
    calls.push_back("startCapture " + std::to_string(id) + " " + std::to_string(rate));
    if (failing.contains(id)) throw CaptureError();
    fps.try_emplace(id, rate);
    co_return;
  }
  Task<void> setFps(std::uint32_t id, int rate) override {
    calls.push_back("setFps " + std::to_string(id) + " " + std::to_string(rate));
    if (fps.contains(id)) fps[id] = rate;
    co_return;
  }
  Task<bool> isCapturing(std::uint32_t id) override { co_return fps.contains(id); }
  void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
};

class ListedWindows : public WindowManagerService {
 public:
  std::vector<WindowInfo> windows;
  std::vector<std::string> calls;
  std::filesystem::path iconDirectory() const override { return "/tmp/corvane-icons"; }
  Task<void> refresh() override { co_return; }
  Task<std::vector<WindowInfo>> allWindows() override { co_return windows; }
  Task<std::optional<AXFrame>> windowFrame(std::int64_t id) override {
    for (auto& w : windows) {
      if (w.windowId == id) co_return w.frame;
    }
    co_return std::nullopt;
  }
  Task<void> focusWindow(std::int64_t id) override { return note("focus " + std::to_string(id)); }
  Task<void> resizeForMobile(std::int64_t id) override { return note("resize " + std::to_string(id)); }
  Task<void> restoreWindow(std::int64_t id) override { return note("restore " + std::to_string(id)); }

 private:
  Task<void> note(std::string line) {
    calls.push_back(std::move(line));
    co_return;
  }
};

// ---- fixture -------------------------------------------------------------------

class SessionManagerTest : public testing::Test {
 protected:
  SessionManagerTest()
      : settings_(dir_.path() / "settings.json"),
        desktop_(sim::SimDesktop::create({{"corvane-agent"}})),
        server_(std::make_shared<RecordingServer>(out_)),
        relay_(std::make_shared<RecordingRelay>(out_)),
        tls_(std::make_shared<FixedTLS>()),
        poller_(std::make_shared<RecordingPoller>()),
        injector_(std::make_shared<RecordingInjector>()),
        capture_(std::make_shared<RecordingCapture>()),
        windows_(std::make_shared<ListedWindows>()) {
    desktop_->setEnvironment("CORVANE_SIM_PROMPT_ANSWER", "accept");
    desktop_->setEnvironment("CORVANE_NO_TLS", std::nullopt);
    desktop_->setEnvironment("CORVANE_PWA_PATH", std::nullopt);
    windows_->windows = {
        {sim::notesWindowID, "Notes", "Notes", std::nullopt, {100, 50, 400, 300}, false, false},
        {sim::counterWindowID, "Counter", "Counter", std::nullopt, {600, 80, 300, 200}, false, false},
        {sim::clockWindowID, "Clock", "Clock", std::nullopt, {300, 400, 300, 200}, false, false},
    };
  }

  ~SessionManagerTest() override { manager_.reset(); }

  SessionManager& manager() {
    if (!manager_) {
      SessionOptions options;
      options.clock = [this] { return now_; };
      options.dialogTimeout = std::chrono::milliseconds(200);
      options.focusSettleDelay = std::chrono::milliseconds(0);
      options.windowPollPeriod = std::chrono::milliseconds(20);
      manager_ = SessionManager::create(io_.get_executor(), settings_, desktop_->platform(),
                                        {server_, relay_, tls_, poller_, injector_, capture_, windows_},
                                        options);
    }
    return *manager_;
  }

  // Runs one operation of the manager to completion; background loops are
  // left where they are.
  void run(Task<void> op) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done) << "operation did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  bool isAdmitted(const std::string& connection) {
    bool admitted = false;
    run([](SessionManager& m, std::string id, bool& out) -> Task<void> {
      out = co_await m.isAdmitted(std::move(id));
    }(manager(), connection, admitted));
    return admitted;
  }

  void drain() {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(30));
  }

  void admitByAuth(const std::string& connection) {
    run(manager().handleAuth(manager().authHandler().sessionPin(), connection));
  }

  std::string wrongPin() const {
    return manager_->authHandler().sessionPin() == "0000" ? "1111" : "0000";
  }

  asio::io_context io_;
  testing_support::TempDir dir_{"corvane-session"};
  AppSettings settings_;
  std::shared_ptr<sim::SimDesktop> desktop_;
  Outbox out_;
  std::shared_ptr<RecordingServer> server_;
  std::shared_ptr<RecordingRelay> relay_;
  std::shared_ptr<FixedTLS> tls_;
  std::shared_ptr<RecordingPoller> poller_;
  std::shared_ptr<RecordingInjector> injector_;
  std::shared_ptr<RecordingCapture> capture_;
  std::shared_ptr<ListedWindows> windows_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<SessionManager> manager_;
};

// ---- start-up ------------------------------------------------------------------

TEST_F(SessionManagerTest, StartFollowsTheConnectionMode) {
  struct Case {
    std::optional<std::string> mode;
    bool listens;
    bool relays;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true, false},
                                          {"direct", true, false},
                                          {"relay", false, true},
                                          {"both", true, true},
                                          {"Direct", false, false}}) {
    SCOPED_TRACE(c.mode.value_or("(absent)"));
    if (c.mode) settings_.setString("connectionMode", *c.mode);
    manager_.reset();
    server_->startedPort.reset();
    relay_->config.reset();
    testing::internal::CaptureStderr();
    run(manager().start());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("[SessionManager] Connection mode: " + c.mode.value_or("direct") + "\n"));
    EXPECT_EQ(server_->startedPort.has_value(), c.listens);
    EXPECT_EQ(relay_->config.has_value(), c.relays);
    EXPECT_NE(log.find("[SessionManager] Device ID: " + manager().authHandler().deviceId() + "\n"),
              std::string::npos);
    EXPECT_EQ(log.find(manager().authHandler().sessionPin()), std::string::npos) << "PIN logged: " << log;
    if (c.listens) {
      EXPECT_EQ(server_->autoToken, manager().authHandler().sessionPin());
      EXPECT_NE(log.find("[SessionManager] Starting server on port 8000...\n"), std::string::npos);
      EXPECT_NE(log.find("[SessionManager] Access at https://192.0.2.10:8000\n"), std::string::npos);
    }
    if (c.relays) {
      EXPECT_EQ(relay_->config, (RelayConfig{AppSettings::defaultRelayURL.data(),
                                             manager().authHandler().deviceId()}));
    }
    // A second start does nothing.
    testing::internal::CaptureStderr();
    run(manager().start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(SessionManagerTest, StartResolvesTheWebClientDirectoryAndTLS) {
  auto pwaLine = [this](std::vector<std::string> args, std::optional<std::string> env) {
    desktop_ = sim::SimDesktop::create({std::move(args)});
    desktop_->setEnvironment("CORVANE_PWA_PATH", env);
    desktop_->setEnvironment("CORVANE_NO_TLS", "true");  // only "1" switches TLS off
    desktop_->setEnvironment("HOME", "/home/user");
    manager_.reset();
    testing::internal::CaptureStderr();
    run(manager().start());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("TLS disabled"), std::string::npos);
    auto at = log.find("PWA path: ");
    return log.substr(at + 10, log.find('\n', at) - at - 10);
  };
  EXPECT_EQ(pwaLine({"agent", "--pwa-path", "/srv/web"}, "~/web"), "/home/user/web");
  EXPECT_EQ(pwaLine({"agent", "--pwa-path", "/srv/web"}, std::nullopt), "/srv/web");
  EXPECT_TRUE(pwaLine({"agent", "--pwa-path"}, std::nullopt).ends_with("share/corvane/pwa"));

  desktop_->setEnvironment("CORVANE_NO_TLS", "1");
  manager_.reset();
  testing::internal::CaptureStderr();
  run(manager().start());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SessionManager] TLS disabled (plain HTTP mode)\n"),
            std::string::npos);
}

TEST_F(SessionManagerTest, StartFailuresAreReported) {
  settings_.setString("connectionMode", "both");
  tls_->fail = true;
  testing::internal::CaptureStderr();
  EXPECT_THROW(run(manager().start()), TLSError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SessionManager] TLS config failed: certGenerationFailed\n"),
            std::string::npos);
  EXPECT_FALSE(relay_->config) << "nothing starts after a TLS failure";

  tls_->fail = false;
  server_->failStart = true;
  testing::internal::CaptureStderr();
  EXPECT_THROW(run(manager().start()), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(relay_->config);
}

// ---- admission -----------------------------------------------------------------

TEST_F(SessionManagerTest, ConnectionRequestPaths) {
  struct Case {
    std::string name;
    std::optional<std::string> dialog;  // the sim's answer
    bool trustedBefore;
    bool rightPin;
    bool accepted;
    bool trusted;
    bool dialogShown;
  };
  const std::vector<Case> cases = {
      {"accept", "accept", false, true, true, false, true},
      {"deny", "deny", false, true, false, false, true},
      {"accept and trust", "acceptAndTrust", false, true, true, true, true},
      {"wrong pin", "accept", false, false, false, false, false},
      {"trusted device, wrong pin", "deny", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_ = sim::SimDesktop::create({{"corvane-agent"}});
    desktop_->setEnvironment("CORVANE_SIM_PROMPT_ANSWER", c.dialog);
    manager_.reset();
    out_.lines.clear();
    server_->admitted.clear();
    capture_->fps.clear();
    settings_.removeTrustedDevice("device-12345678-x");
    if (c.trustedBefore) settings_.addTrustedDevice("device-12345678-x", "Old name");

    std::string pin = manager().authHandler().sessionPin();
    if (!c.rightPin) pin = wrongPin();
    testing::internal::CaptureStderr();
    run(manager().handleConnectionRequest("device-12345678-x", "Pixel", pin, "conn-1"));
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(log.starts_with("[SessionManager] Connection request from Pixel (device-1)\n")) << log;
    std::string expectedReply = "to:conn-1 " +
                                encodeJSON(ServerMessage{ServerMessage::ConnectionResponse{
                                    "device-12345678-x", c.accepted, c.trusted}});
    ASSERT_FALSE(out_.matching("to:conn-1 {\"type\":\"connectionResponse\"").empty());
    EXPECT_EQ(out_.matching("to:conn-1 {\"type\":\"connectionResponse\"")[0], expectedReply);
    EXPECT_EQ(server_->admitted.contains("conn-1"), c.accepted);
    EXPECT_EQ(desktop_->shownAlerts().size(), c.dialogShown ? 1u : 0u);
    EXPECT_EQ(settings_.trustedDevices().contains("device-12345678-x"), c.trusted);
    if (c.dialogShown) {
      EXPECT_EQ(desktop_->shownAlerts()[0],
                (platform::AcceptAlert{"Connection Request",
                                       "Pixel wants to connect.\n\nClient ID: device-1..."}));
    }
    // An accepted client gets the window list and its first window captured.
    EXPECT_EQ(!out_.matching("all {\"type\":\"windowList\"").empty(), c.accepted);
    EXPECT_EQ(capture_->fps.contains(sim::notesWindowID), c.accepted);
  }
}

TEST_F(SessionManagerTest, BlocksRepeatedFailuresByConnectionAndByAddress) {
  server_->addresses = {{"conn-a", "198.51.100.7"}, {"conn-b", "198.51.100.7"}, {"conn-c", "203.0.113.9"}};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) run(manager().handleAuth(wrongPin(), "conn-a"));
  // The right PIN is refused on that connection, and on a new connection from
  // the same address; another address is unaffected.
  run(manager().handleAuth(manager().authHandler().sessionPin(), "conn-a"));
  run(manager().handleResumeSession(manager().authHandler().sessionPin(), 0, "conn-b"));
  run(manager().handleAuth(manager().authHandler().sessionPin(), "conn-c"));
  testing::internal::GetCapturedStderr();

  const std::string refused = encodeJSON(ServerMessage{ServerMessage::AuthResult{false, "2.0.0", 2}});
  EXPECT_EQ(out_.matching("to:conn-a ").back(), "to:conn-a " + refused);
  EXPECT_EQ(out_.matching("to:conn-b ").back(),
            "to:conn-b " + encodeJSON(ServerMessage{ServerMessage::ResumeResult{false, 0}}));
  EXPECT_TRUE(server_->admitted.contains("conn-c"));
  EXPECT_FALSE(server_->admitted.contains("conn-a"));

  // Ten minutes later the right PIN works again.
  now_ += std::chrono::seconds(601);
  testing::internal::CaptureStderr();
  run(manager().handleAuth(manager().authHandler().sessionPin(), "conn-a"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server_->admitted.contains("conn-a"));
}

TEST_F(SessionManagerTest, AnUnansweredDialogCountsAsDeny) {
  // The sim answers at once; a desktop whose dialog never answers is the
  // interesting case.
  class SilentDialog : public platform::DialogService {
   public:
    std::vector<std::function<void(platform::AlertAnswer)>> pending;
    void showAcceptAlert(platform::AcceptAlert, std::function<void(platform::AlertAnswer)> onAnswer) override {
      pending.push_back(std::move(onAnswer));
    }
  };
  auto silent = std::make_shared<SilentDialog>();
  platform::Platform platform = desktop_->platform();
  platform.dialog = silent;
  SessionOptions options;
  options.dialogTimeout = std::chrono::milliseconds(50);
  manager_ = SessionManager::create(io_.get_executor(), settings_, platform,
                                    {server_, relay_, tls_, poller_, injector_, capture_, windows_}, options);
  testing::internal::CaptureStderr();
  run(manager().handleConnectionRequest("dev", "Phone", manager().authHandler().sessionPin(), "conn-1"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_.matching("to:conn-1 ").back(),
            "to:conn-1 " + encodeJSON(ServerMessage{ServerMessage::ConnectionResponse{"dev", false, false}}));
  EXPECT_TRUE(server_->admitted.empty());
  ASSERT_EQ(silent->pending.size(), 1u);
  silent->pending[0](platform::AlertAnswer::accept);  // too late: changes nothing
  drain();
  EXPECT_TRUE(server_->admitted.empty());
}

TEST_F(SessionManagerTest, WithoutADialogOnlyTrustedDevicesAreAdmitted) {
  // A desktop backend leaves the dialog to the program, which may have none.
  platform::Platform platform = desktop_->platform();
  platform.dialog = nullptr;
  settings_.addTrustedDevice("trusted-dev", "Known Phone");
  manager_ = SessionManager::create(io_.get_executor(), settings_, platform,
                                    {server_, relay_, tls_, poller_, injector_, capture_, windows_}, {});
  testing::internal::CaptureStderr();
  run(manager().handleConnectionRequest("dev", "Phone", manager().authHandler().sessionPin(), "conn-1"));
  run(manager().handleConnectionRequest("trusted-dev", "Known Phone", "", "conn-2"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_.matching("to:conn-1 ").back(),
            "to:conn-1 " + encodeJSON(ServerMessage{ServerMessage::ConnectionResponse{"dev", false, false}}));
  EXPECT_FALSE(isAdmitted("conn-1"));
  EXPECT_TRUE(isAdmitted("conn-2"));
}

TEST_F(SessionManagerTest, ARelayRequestAnsweredAfterTheLinkChangedAdmitsNobody) {
  // The phone that asked left while the dialog was open; the relay link that
  // came back belongs to whoever connects next.
  class HeldDialog : public platform::DialogService {
   public:
    std::vector<std::function<void(platform::AlertAnswer)>> pending;
    void showAcceptAlert(platform::AcceptAlert, std::function<void(platform::AlertAnswer)> onAnswer) override {
      pending.push_back(std::move(onAnswer));
    }
  };
  auto held = std::make_shared<HeldDialog>();
  platform::Platform platform = desktop_->platform();
  platform.dialog = held;
  manager_ = SessionManager::create(io_.get_executor(), settings_, platform,
                                    {server_, relay_, tls_, poller_, injector_, capture_, windows_});
  settings_.setString("connectionMode", "relay");
  testing::internal::CaptureStderr();
  run(manager().start());
  relay_->connected = true;
  asio::co_spawn(io_, manager().handleConnectionRequest("dev", "Phone", manager().authHandler().sessionPin(), "relay"),
                 asio::detached);
  drain();
  ASSERT_EQ(held->pending.size(), 1u);
  relay_->observer(false);
  relay_->observer(true);
  drain();
  held->pending[0](platform::AlertAnswer::accept);
  drain();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(isAdmitted("relay"));
  EXPECT_TRUE(out_.matching("relay").empty()) << "nothing goes to the new link";
}

TEST_F(SessionManagerTest, AdmissionStartsCaptureAndPolling) {
  testing::internal::CaptureStderr();
  admitByAuth("conn-1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[SessionManager] Auth: success=true\n"), std::string::npos);
  EXPECT_EQ(out_.lines[0], "to:conn-1 " + encodeJSON(ServerMessage{ServerMessage::AuthResult{true, "2.0.0", 2}}));
  EXPECT_EQ(out_.lines[1].substr(0, 30), "all {\"type\":\"windowList\",\"os\":");
  EXPECT_EQ(windows_->calls, std::vector<std::string>{"focus 101"});
  EXPECT_EQ(capture_->calls, (std::vector<std::string>{"startCapture 101 20", "startCapture 102 2",
                                                       "startCapture 103 2"}));
  EXPECT_EQ(poller_->calls, (std::vector<std::string>{"startPolling 101", "setActiveWindow 101", "start"}));
  EXPECT_NE(log.find("[SessionManager] Starting capture for window 101: Notes\n"), std::string::npos);
}

TEST_F(SessionManagerTest, AdmissionLeavesOutOwnWindowsAndSurvivesCaptureFailures) {
  windows_->windows.insert(windows_->windows.begin(),
                           WindowInfo{sim::agentWindowID, "corvane-agent", "Corvane Panel", std::nullopt,
                                      {200, 480, 360, 300}, false, false});
  capture_->failing = {sim::counterWindowID};
  testing::internal::CaptureStderr();
  admitByAuth("conn-1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(windows_->calls, std::vector<std::string>{"focus 101"});
  EXPECT_NE(log.find("[SessionManager] Failed to start capture for 102 Counter: windowNotFound\n"),
            std::string::npos);
  EXPECT_TRUE(capture_->fps.contains(sim::clockWindowID));
  EXPECT_FALSE(capture_->fps.contains(sim::agentWindowID));
}

TEST_F(SessionManagerTest, ALaterClientGetsTheListAndTheLatestFramesAddressedToIt) {
  testing::internal::CaptureStderr();
  run(manager().start());
  admitByAuth("conn-1");
  capture_->onFrame(Bytes{1, 2, 3}, sim::notesWindowID, 10, 10);
  drain();
  out_.lines.clear();
  admitByAuth("conn-2");
  testing::internal::GetCapturedStderr();
  auto lists = out_.matching("to:conn-2 {\"type\":\"windowList\"");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(out_.matching("all {\"type\":\"windowList\"").empty());
  EXPECT_EQ(out_.matching("frame "), std::vector<std::string>{"frame 101"});
}

TEST_F(SessionManagerTest, ResumeReplaysToTheResumingConnectionOnly) {
  testing::internal::CaptureStderr();
  run(manager().start());
  admitByAuth("conn-1");
  AXNode tree;
  tree.id = "ax-000001";
  tree.role = "AXWindow";
  poller_->trees[sim::notesWindowID] = tree;
  run(manager().didReceiveSnapshot(tree, sim::notesWindowID));
  const std::int64_t seqBefore = static_cast<std::int64_t>(server_->buffer.size());
  run(manager().broadcast({ServerMessage::SessionEnding{"one", true}}));
  run(manager().broadcast({ServerMessage::SessionEnding{"two", true}}));
  out_.lines.clear();

  run(manager().handleResumeSession(manager().authHandler().sessionPin(), seqBefore, "conn-9"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out_.matching("all ").empty()) << "nothing replayed to everyone";
  auto toResumed = out_.matching("to:conn-9 ");
  ASSERT_EQ(toResumed.size(), 5u);
  EXPECT_EQ(toResumed[0], "to:conn-9 " + encodeJSON(ServerMessage{ServerMessage::ResumeResult{true, 2}}));
  EXPECT_NE(toResumed[1].find("\"reason\":\"one\""), std::string::npos);
  EXPECT_NE(toResumed[2].find("\"reason\":\"two\""), std::string::npos);
  EXPECT_NE(toResumed[3].find("\"type\":\"windowList\""), std::string::npos);
  EXPECT_NE(toResumed[4].find("\"type\":\"axTreeSnapshot\",\"windowID\":101"), std::string::npos);
  EXPECT_TRUE(server_->admitted.contains("conn-9"));
}

// ---- requests ------------------------------------------------------------------

TEST_F(SessionManagerTest, TranslatesImagePointsToScreenPoints) {
  testing::internal::CaptureStderr();
  admitByAuth("conn-1");
  testing::internal::GetCapturedStderr();
  run(manager().handleClick(sim::notesWindowID, 200, 100));
  run(manager().handleDoubleClick(sim::notesWindowID, 0, 0));
  run(manager().handleRightClick(sim::counterWindowID, 2, 4));
  run(manager().handleScroll(sim::notesWindowID, 20, 20, -3, 7.5));
  run(manager().handleDrag(sim::notesWindowID, 0, 0, 100, 50));
  run(manager().handleClick(999, 1, 1));  // not listed: nothing
  run(manager().handleKeystroke(36, {"command"}));
  run(manager().handleTypeText("hi"));
  EXPECT_EQ(injector_->calls, (std::vector<std::string>{
                                  "click 200,100", "doubleClick 100,50", "rightClick 601,82",
                                  "scroll 110,60 -3,7.5", "drag 100,50 150,75", "keystroke 36 command",
                                  "typeText hi"}));
}

TEST_F(SessionManagerTest, FocusAndStreamControlChangeCaptureRates) {
  testing::internal::CaptureStderr();
  admitByAuth("conn-1");
  capture_->calls.clear();
  poller_->calls.clear();
  run(manager().handleWindowFocus(sim::counterWindowID));  // captured at 2 already
  run(manager().handleWindowFocus(sim::counterWindowID));  // itself: 2 then 20
  run(manager().handleStreamControl("pause"));
  run(manager().handleStreamControl("resume"));
  run(manager().handleStreamControl("stop"));
  EXPECT_EQ(capture_->calls, (std::vector<std::string>{"setFps 101 2", "setFps 102 20", "setFps 102 2",
                                                       "setFps 102 20", "setFps 102 0", "setFps 102 20"}));
  // Counter was captured in the background without a tree: focusing it
  // registers it with the poller once.
  EXPECT_EQ(poller_->calls, (std::vector<std::string>{"startPolling 102", "setActiveWindow 102", "start",
                                                      "setActiveWindow 102"}));

  // Ids outside the capture range become active but never reach capture.
  capture_->calls.clear();
  run(manager().handleWindowFocus(-1));
  run(manager().handleStreamControl("pause"));
  run(manager().handleWindowFocus(4294967296));
  run(manager().handleStreamControl("resume"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture_->calls, std::vector<std::string>{"setFps 102 2"});
  run(manager().handleWindowResize(7));
  run(manager().handleWindowRestore(7));
  EXPECT_EQ(windows_->calls.back(), "restore 7");
}

TEST_F(SessionManagerTest, AFailedActionIsBroadcastAsAStaleElement) {
  poller_->actionError = InputError::elementNotFound("ax-00beef");
  run(manager().handleInputAction("AXPress", "ax-00beef", std::nullopt, "conn-1"));
  EXPECT_EQ(poller_->calls.back(), "performAction AXPress ax-00beef 0");
  EXPECT_EQ(out_.lines, std::vector<std::string>{
                            R"x(all {"type":"error","code":"AX_ELEMENT_STALE","severity":"warning","message":"Action failed: elementNotFound(\"ax-00beef\")","recoverable":true})x"});
}

// ---- fan-out --------------------------------------------------------------------

TEST_F(SessionManagerTest, RelayGetsCopiesOnlyWhileAdmittedAndConnected) {
  settings_.setString("connectionMode", "relay");
  testing::internal::CaptureStderr();
  run(manager().start());
  relay_->connected = true;
  capture_->onFrame(Bytes{9}, 101, 1, 1);
  drain();
  run(manager().broadcast({ServerMessage::SessionEnding{"x", true}}));
  EXPECT_TRUE(out_.matching("relay").empty()) << "relay not admitted yet";

  admitByAuth("relay");
  EXPECT_EQ(out_.matching("relay {\"type\":\"authResult\"").size(), 1u);
  // Newly admitted, the relay gets the latest frame of the window at once.
  EXPECT_EQ(out_.matching("relayFrame"), std::vector<std::string>{"relayFrame 101 1"});
  out_.lines.clear();
  capture_->onFrame(Bytes{9}, 101, 1, 1);
  capture_->onFrame(Bytes{9}, 102, 1, 1);
  drain();
  run(manager().broadcast({ServerMessage::SessionEnding{"y", true}}));
  EXPECT_EQ(out_.matching("relayFrame"), (std::vector<std::string>{"relayFrame 101 2", "relayFrame 102 3"}));
  EXPECT_EQ(out_.matching("relay {").size(), 1u);

  // The link drops: the relay must be admitted again.
  relay_->observer(false);
  drain();
  out_.lines.clear();
  capture_->onFrame(Bytes{9}, 101, 1, 1);
  drain();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out_.matching("relay").empty());
  EXPECT_FALSE(isAdmitted("relay"));
}

TEST_F(SessionManagerTest, TheShellHearsOfAdmittedClientsComingAndGoing) {
  settings_.setString("connectionMode", "both");
  std::vector<std::string> events;
  manager().setObserver(SessionObserver{[&](std::string id) { events.push_back("in " + id); },
                                        [&](std::string id) { events.push_back("out " + id); },
                                        [&](bool up) { events.push_back(up ? "link up" : "link down"); }});
  testing::internal::CaptureStderr();
  run(manager().start());
  admitByAuth("c1");
  admitByAuth("relay");
  server_->disconnected("never-admitted");
  server_->disconnected("c1");
  relay_->observer(false);
  drain();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(events, (std::vector<std::string>{"in c1", "in relay", "out c1", "out relay", "link down"}));
  EXPECT_FALSE(isAdmitted("c1"));
}

TEST_F(SessionManagerTest, WindowListIsBroadcastOnlyWhenComparedFieldsChange) {
  testing::internal::CaptureStderr();
  admitByAuth("conn-1");
  out_.lines.clear();
  windows_->windows[0].frame = {0, 0, 10, 10};  // moved: not announced
  run(manager().pollWindows());
  EXPECT_TRUE(out_.lines.empty());
  windows_->windows[1].title = "Counter 2";
  drain();  // the loop sees it within its period
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_.matching("all {\"type\":\"windowList\"").size(), 1u);
}

}  // namespace
}  // namespace corvane
