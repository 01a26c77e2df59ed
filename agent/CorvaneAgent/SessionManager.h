#pragma once

// The agent's central object: it owns the services, admits clients, carries
// out their requests on the desktop and keeps the window list, the
// accessibility trees and the captured frames flowing to every admitted
// client and, when admitted, to the relay.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneAgent/AppSettings.h"
#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/AuthHandler.h"
#include "CorvaneAgent/MessageRouter.h"
#include "CorvaneAgent/SessionServices.h"
#include "platform/Platform.h"

namespace corvane {

// The services a session manager drives, each behind its interface.
struct SessionServiceSet {
  std::shared_ptr<WebSocketServerService> server;
  std::shared_ptr<RelayClientService> relayClient;
  std::shared_ptr<TLSManagerService> tlsManager;
  std::shared_ptr<AXTreePollerService> poller;
  std::shared_ptr<InputInjectorService> inputInjector;
  std::shared_ptr<ScreenCaptureService> captureManager;
  std::shared_ptr<WindowManagerService> windowManager;
};

struct SessionOptions {
  // Sources of the authentication handler (tests inject their own).
  AuthHandler::RandomSource random = AuthHandler::systemRandom;
  AuthHandler::Clock clock = std::chrono::steady_clock::now;
  // An accept dialog left unanswered this long counts as "Deny".
  std::chrono::milliseconds dialogTimeout{60'000};
  // Pause between focusing the first window at admission and capturing it.
  std::chrono::milliseconds focusSettleDelay{500};
  // Pause between two passes of the window-list loop.
  std::chrono::milliseconds windowPollPeriod{1'000};
};

// What the application shell learns of the session. Called on the session
// manager's executor; the shell hops to its own thread.
struct SessionObserver {
  std::function<void(std::string connectionId)> clientAdmitted;
  // An admitted connection ended ("relay" when the relay link went down
  // while admitted).
  std::function<void(std::string connectionId)> clientLeft;
  std::function<void(bool connected)> relayLinkChanged;
};

class SessionManager : public MessageRouterDelegate,
                       public AXTreePollerDelegate,
                       public std::enable_shared_from_this<SessionManager> {
 public:
  // Throws RandomSourceError when the device ID or PIN cannot be drawn.
  static std::shared_ptr<SessionManager> create(Executor executor, AppSettings& settings,
                                                platform::Platform platform,
                                                SessionServiceSet services,
                                                SessionOptions options = {});
  ~SessionManager() override;

  const AuthHandler& authHandler() const { return auth_; }
  void setObserver(SessionObserver observer);

  // Brings the session up in the configured connection mode. Throws the
  // error of the TLS set-up or of the listener's start.
  Task<void> start();

  // MessageRouterDelegate
  Task<void> handleAuth(std::string token, std::string clientId) override;
  Task<void> handleConnectionRequest(std::string clientId, std::string clientName, std::string pin,
                                     std::string connectionId) override;
  Task<void> handleInputAction(std::string action, std::string elementId,
                               std::optional<std::int64_t> windowId, std::string clientId) override;
  Task<void> handleResumeSession(std::string token, std::int64_t lastSeq, std::string clientId) override;
  Task<void> handleWindowFocus(std::int64_t windowId) override;
  Task<void> handleWindowResize(std::int64_t windowId) override;
  Task<void> handleWindowRestore(std::int64_t windowId) override;
  Task<void> handleKeystroke(std::int64_t keyCode, std::vector<std::string> modifiers) override;
  Task<void> handleTypeText(std::string text) override;
  Task<void> handleClick(std::int64_t windowId, double x, double y) override;
  Task<void> handleDoubleClick(std::int64_t windowId, double x, double y) override;
  Task<void> handleRightClick(std::int64_t windowId, double x, double y) override;
  Task<void> handleScroll(std::int64_t windowId, double x, double y, double deltaX,
                          double deltaY) override;
  Task<void> handleDrag(std::int64_t windowId, double startX, double startY, double endX,
                        double endY) override;
  Task<void> handleAck(std::int64_t lastFrameSeq, std::int64_t echoTimestamp) override;
  Task<void> handleStreamControl(std::string action) override;
  Task<bool> isAdmitted(std::string clientId) override;

  // AXTreePollerDelegate
  Task<void> didReceiveSnapshot(AXNode tree, std::int64_t windowID) override;
  Task<void> didReceiveDeltas(std::vector<AXDeltaChange> changes, std::int64_t windowID) override;

  // Sends one message to every admitted local client and, when the relay is
  // admitted and connected, to the relay.
  Task<void> broadcast(ServerMessage message);
  // One pass of the window-list check.
  Task<void> pollWindows();

  // The connection id of the relay link.
  static constexpr std::string_view kRelayConnectionId = "relay";

 private:
  SessionManager(Executor executor, AppSettings& settings, platform::Platform platform,
                 SessionServiceSet services, SessionOptions options);

  struct Point {
    double x;
    double y;
  };
  struct LastFrame {
    Bytes jpeg;
    std::uint16_t width;
    std::uint16_t height;
  };

  // The bodies of the public operations; they run on serial_.
  Task<void> startOnStrand();
  Task<void> authOnStrand(std::string token, std::string clientId);
  Task<void> connectionRequestOnStrand(std::string clientId, std::string clientName, std::string pin,
                                       std::string connectionId);
  Task<void> inputActionOnStrand(std::string action, std::string elementId,
                                 std::optional<std::int64_t> windowId);
  Task<void> resumeOnStrand(std::string token, std::int64_t lastSeq, std::string clientId);
  Task<void> windowFocusOnStrand(std::int64_t windowId);
  Task<void> pointerOnStrand(int kind, std::int64_t windowId, double x, double y);
  Task<void> scrollOnStrand(std::int64_t windowId, double x, double y, double deltaX, double deltaY);
  Task<void> dragOnStrand(std::int64_t windowId, double startX, double startY, double endX, double endY);
  Task<void> streamControlOnStrand(std::string action);
  Task<bool> isAdmittedOnStrand(std::string clientId);
  Task<void> broadcastOnStrand(ServerMessage message);
  // True when the list changed and was broadcast.
  Task<bool> pollWindowsOnStrand();
  std::filesystem::path webClientDirectory() const;

  Task<void> admit(std::string connectionId);
  Task<void> reply(std::string connectionId, ServerMessage message);
  Task<void> sendToRelay(ServerMessage message);
  Task<platform::AlertAnswer> showConnectionPrompt(std::string clientName, std::string clientId);
  Task<void> onClientAccepted(std::string connectionId);
  Task<std::optional<Point>> translateToScreen(std::int64_t windowId, double x, double y);
  // The keys under which failures of a connection are counted: the given key
  // and the connection's peer address.
  Task<std::vector<std::string>> attemptKeys(std::string key, std::string connectionId);
  bool anyBlocked(const std::vector<std::string>& keys) const;
  void recordFailure(const std::vector<std::string>& keys);

  void startWindowPolling();
  Task<void> windowPollLoop();
  Task<void> startCaptureAndPolling(WindowInfo window);
  // Registers the window with the poller when its accessibility element is
  // found; false when it is not.
  Task<bool> startPolling(WindowInfo window);
  Task<void> setCaptureRate(std::int64_t windowId, int fps);
  std::optional<std::int64_t> pidOfApplication(const std::string& app) const;

  void onFrame(Bytes jpeg, std::uint32_t windowID, std::uint16_t width, std::uint16_t height);
  Task<void> forwardFrame(Bytes jpeg, std::uint32_t windowID, std::uint16_t width,
                          std::uint16_t height);
  Task<void> sendRelayBinaryFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                                  std::uint16_t height);
  Task<void> resendLastFrames();
  Task<void> onRelayLink(bool connected);
  // An admitted connection (or the relay's admission) ended.
  Task<void> onClientGone(std::string connectionId);

  SerialExecutor serial_;
  AppSettings& settings_;
  platform::Platform platform_;
  SessionServiceSet services_;
  SessionOptions options_;
  AuthHandler auth_;
  SessionObserver observer_;

  std::uint32_t relayFrameSeq_ = 0;
  // Counts relay link changes: a request that waited for the desktop user
  // admits the relay only if it still came over the same link.
  std::uint64_t relayLinkEpoch_ = 0;
  bool isRunning_ = false;
  bool windowPollingStarted_ = false;
  std::optional<std::int64_t> activeWindowId_;
  std::vector<WindowInfo> lastWindowList_;
  std::uint64_t windowListBroadcasts_ = 0;
  std::set<std::string> admittedClients_;
  std::map<std::uint32_t, LastFrame> lastFrames_;
  std::set<std::int64_t> polledWindows_;
};

}  // namespace corvane
