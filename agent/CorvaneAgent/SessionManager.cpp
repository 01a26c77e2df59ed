#include "CorvaneAgent/SessionManager.h"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/WebSocketServer.h"

namespace corvane {
namespace {

constexpr int kActiveFps = 20;
constexpr int kBackgroundFps = 2;

void log(const std::string& text) { logLine("SessionManager", text); }

std::string first8(const std::string& text) { return text.substr(0, 8); }

// Capture takes unsigned 32-bit window ids; any other id never reaches it.
std::optional<std::uint32_t> captureId(std::int64_t windowId) {
  if (windowId < 0 || windowId > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(windowId);
}

std::int64_t timestampNow() { return static_cast<std::int64_t>(currentTimestampMs()); }

Task<void> sleepFor(const Executor& executor, std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

enum PointerKind { kClick, kDoubleClick, kRightClick };

}  // namespace

std::shared_ptr<SessionManager> SessionManager::create(Executor executor, AppSettings& settings,
                                                       platform::Platform platform,
                                                       SessionServiceSet services,
                                                       SessionOptions options) {
  return std::shared_ptr<SessionManager>(new SessionManager(
      std::move(executor), settings, std::move(platform), std::move(services), std::move(options)));
}

SessionManager::SessionManager(Executor executor, AppSettings& settings, platform::Platform platform,
                               SessionServiceSet services, SessionOptions options)
    : serial_(executor),
      settings_(settings),
      platform_(std::move(platform)),
      services_(std::move(services)),
      options_(std::move(options)),
      auth_(settings, options_.random, options_.clock) {}

SessionManager::~SessionManager() = default;

void SessionManager::setObserver(SessionObserver observer) { observer_ = std::move(observer); }

// ---- start-up ------------------------------------------------------------------

Task<void> SessionManager::start() { return serial_.run(startOnStrand()); }

std::filesystem::path SessionManager::webClientDirectory() const {
  if (auto fromEnvironment = platform_.system->environment("CORVANE_PWA_PATH")) {
    std::string path = *fromEnvironment;
    if (path.starts_with("~")) {
      std::string home = platform_.system->environment("HOME").value_or("");
      path = home + path.substr(1);
    }
    return path;
  }
  std::vector<std::string> arguments = platform_.system->arguments();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--pwa-path") {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      break;
    }
  }
  std::filesystem::path resources = platform_.system->resourceDirectory();
  if (resources.empty()) return ".";
  return resources / "pwa";
}

Task<void> SessionManager::startOnStrand() {
  if (isRunning_) co_return;

  const std::string mode = settings_.connectionMode();
  log("Connection mode: " + mode);

  if (mode == "direct" || mode == "both") {
    std::filesystem::path webRoot = webClientDirectory();
    log("PWA path: " + webRoot.string());

    std::optional<ServerTLSConfig> tls;
    if (platform_.system->environment("CORVANE_NO_TLS") == std::optional<std::string>("1")) {
      log("TLS disabled (plain HTTP mode)");
    } else {
      try {
        tls = services_.tlsManager->tlsConfiguration();
      } catch (const std::exception& error) {
        log(std::string("TLS config failed: ") + error.what());
        throw;
      }
    }

    const std::int64_t port = settings_.serverPort();
    // A stored port outside the TCP range would silently wrap into another
    // port; refuse it instead.
    if (port < 0 || port > 65535) {
      throw std::runtime_error("serverPort " + std::to_string(port) + " is not a TCP port");
    }
    log("Starting server on port " + std::to_string(port) + "...");
    std::weak_ptr<SessionManager> weak = weak_from_this();
    Executor executor = serial_.executor();
    services_.server->setDisconnectObserver([weak, executor](std::string clientId) {
      if (auto self = weak.lock()) {
        asio::co_spawn(executor, self->onClientGone(std::move(clientId)), asio::detached);
      }
    });
    std::filesystem::path iconDir = services_.windowManager->iconDirectory();
    co_await services_.server->start(static_cast<int>(port), std::move(tls), webRoot, iconDir,
                                     auth_.sessionPin(), *this);

    if (auto lan = services_.tlsManager->lanIPAddress()) {
      log("Access at https://" + *lan + ":" + std::to_string(port));
    }
    if (auto tailscale = services_.tlsManager->tailscaleIPAddress()) {
      log("Tailscale: https://" + *tailscale + ":" + std::to_string(port));
    }
  }

  if (mode == "relay" || mode == "both") {
    std::weak_ptr<SessionManager> weak = weak_from_this();
    Executor executor = serial_.executor();
    services_.relayClient->setLinkObserver([weak, executor](bool connected) {
      if (auto self = weak.lock()) {
        asio::co_spawn(executor, self->onRelayLink(connected), asio::detached);
      }
    });
    RelayConfig config{settings_.relayURL(), auth_.deviceId()};
    co_await services_.relayClient->connect(std::move(config), *this);
    log("Relay connected to " + settings_.relayURL());
  }

  services_.poller->setDelegate(this);

  std::weak_ptr<SessionManager> weak = weak_from_this();
  services_.captureManager->setOnFrame(
      [weak](Bytes jpeg, std::uint32_t windowID, std::uint16_t width, std::uint16_t height) {
        if (auto self = weak.lock()) self->onFrame(std::move(jpeg), windowID, width, height);
      });

  isRunning_ = true;
  log("Device ID: " + auth_.deviceId());
}

// ---- admission -------------------------------------------------------------------

Task<bool> SessionManager::isAdmitted(std::string clientId) {
  return serial_.run(isAdmittedOnStrand(std::move(clientId)));
}

Task<bool> SessionManager::isAdmittedOnStrand(std::string clientId) {
  co_return admittedClients_.contains(clientId);
}

Task<void> SessionManager::admit(std::string connectionId) {
  admittedClients_.insert(connectionId);
  if (connectionId != kRelayConnectionId) co_await services_.server->admitClient(connectionId);
  if (observer_.clientAdmitted) observer_.clientAdmitted(connectionId);
}

Task<void> SessionManager::reply(std::string connectionId, ServerMessage message) {
  if (connectionId != kRelayConnectionId) {
    co_await services_.server->sendJSON(std::move(message), std::move(connectionId));
    co_return;
  }
  co_await sendToRelay(std::move(message));
}

Task<void> SessionManager::sendToRelay(ServerMessage message) {
  // The relay copy is encoded on its own, without a number; one that cannot
  // be encoded is not sent.
  if (!co_await services_.relayClient->isConnected()) co_return;
  std::string text;
  try {
    text = encodeJSON(message);
  } catch (const EncodingError&) {
    co_return;
  }
  co_await services_.relayClient->sendJSON(std::move(text));
}

Task<std::vector<std::string>> SessionManager::attemptKeys(std::string key, std::string connectionId) {
  std::vector<std::string> keys{std::move(key)};
  std::optional<std::string> address;
  if (connectionId == kRelayConnectionId) {
    address = std::string(kRelayConnectionId);
  } else {
    address = co_await services_.server->peerAddress(connectionId);
  }
  if (address) keys.push_back("address:" + *address);
  co_return keys;
}

bool SessionManager::anyBlocked(const std::vector<std::string>& keys) const {
  for (const std::string& key : keys) {
    if (auth_.isBlocked(key)) return true;
  }
  return false;
}

void SessionManager::recordFailure(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) auth_.recordFailedAttempt(key);
}

Task<void> SessionManager::handleConnectionRequest(std::string clientId, std::string clientName,
                                                   std::string pin, std::string connectionId) {
  return serial_.run(connectionRequestOnStrand(std::move(clientId), std::move(clientName),
                                               std::move(pin), std::move(connectionId)));
}

Task<void> SessionManager::connectionRequestOnStrand(std::string clientId, std::string clientName,
                                                     std::string pin, std::string connectionId) {
  using Response = ServerMessage::ConnectionResponse;
  log("Connection request from " + clientName + " (" + first8(clientId) + ")");

  if (settings_.trustedDevices().contains(clientId)) {
    log("Trusted device, auto-accepting");
    co_await admit(connectionId);
    {
      ServerMessage message{Response{clientId, true, true}};
      co_await reply(connectionId, std::move(message));
    }
    co_await onClientAccepted(connectionId);
    co_return;
  }

  std::vector<std::string> keys = co_await attemptKeys("device:" + clientId, connectionId);
  if (anyBlocked(keys)) {
    log("Invalid PIN from " + clientName);
    {
      ServerMessage message{Response{clientId, false, false}};
      co_await reply(connectionId, std::move(message));
    }
    co_return;
  }
  if (!auth_.validatePin(pin)) {
    log("Invalid PIN from " + clientName);
    recordFailure(keys);
    {
      ServerMessage message{Response{clientId, false, false}};
      co_await reply(connectionId, std::move(message));
    }
    co_return;
  }

  const std::uint64_t epoch = relayLinkEpoch_;
  platform::AlertAnswer answer = co_await showConnectionPrompt(clientName, clientId);
  if (connectionId == kRelayConnectionId && epoch != relayLinkEpoch_) {
    // The link that asked is gone; whoever is on the relay now did not ask.
    log("Relay link changed while asking; not admitted");
    co_return;
  }
  const bool accepted = answer != platform::AlertAnswer::deny;
  const bool trusted = answer == platform::AlertAnswer::acceptAndTrust;
  if (trusted) settings_.addTrustedDevice(clientId, clientName);
  if (accepted) co_await admit(connectionId);
  {
    ServerMessage message{Response{clientId, accepted, trusted}};
    co_await reply(connectionId, std::move(message));
  }
  if (accepted) co_await onClientAccepted(connectionId);
}

Task<platform::AlertAnswer> SessionManager::showConnectionPrompt(std::string clientName,
                                                                 std::string clientId) {
  // A desktop without a dialog (no terminal, no panel) cannot ask anyone.
  if (!platform_.dialog) {
    log("No dialog to confirm " + clientName + " with; denied");
    co_return platform::AlertAnswer::deny;
  }
  // The dialog answers on the platform's user-interface thread; the answer
  // hops back here. A dialog nobody answers counts as "Deny" after the
  // time-out, so a phone is never left waiting.
  struct Pending {
    explicit Pending(const Executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<platform::AlertAnswer> answer;
  };
  auto pending = std::make_shared<Pending>(serial_.executor());
  pending->timer.expires_after(options_.dialogTimeout);

  platform::AcceptAlert alert{"Connection Request",
                              clientName + " wants to connect.\n\nClient ID: " + first8(clientId) + "..."};
  Executor executor = serial_.executor();
  platform_.dialog->showAcceptAlert(std::move(alert), [pending, executor](platform::AlertAnswer answer) {
    asio::post(executor, [pending, answer] {
      if (pending->answer) return;
      pending->answer = answer;
      pending->timer.cancel();
    });
  });

  boost::system::error_code ignored;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!pending->answer) pending->answer = platform::AlertAnswer::deny;
  co_return *pending->answer;
}

Task<void> SessionManager::handleAuth(std::string token, std::string clientId) {
  return serial_.run(authOnStrand(std::move(token), std::move(clientId)));
}

Task<void> SessionManager::authOnStrand(std::string token, std::string clientId) {
  std::vector<std::string> keys = co_await attemptKeys("connection:" + clientId, clientId);
  const bool blocked = anyBlocked(keys);
  const bool ok = !blocked && auth_.validatePin(token);
  log(std::string("Auth: success=") + (ok ? "true" : "false"));
  if (!ok && !blocked) recordFailure(keys);
  if (ok) co_await admit(clientId);
  {
    ServerMessage message{ServerMessage::AuthResult{ok, std::string(kAgentVersion), kProtocolVersion}};
    co_await reply(clientId, std::move(message));
  }
  if (ok) co_await onClientAccepted(clientId);
}

Task<void> SessionManager::handleResumeSession(std::string token, std::int64_t lastSeq,
                                               std::string clientId) {
  return serial_.run(resumeOnStrand(std::move(token), lastSeq, std::move(clientId)));
}

Task<void> SessionManager::resumeOnStrand(std::string token, std::int64_t lastSeq, std::string clientId) {
  std::vector<std::string> keys = co_await attemptKeys("connection:" + clientId, clientId);
  const bool blocked = anyBlocked(keys);
  if (blocked || !auth_.validatePin(token)) {
    if (!blocked) recordFailure(keys);
    {
      ServerMessage message{ServerMessage::ResumeResult{false, 0}};
      co_await reply(clientId, std::move(message));
    }
    co_return;
  }

  co_await admit(clientId);
  std::vector<std::string> missed = co_await services_.server->eventsAfterSeq(lastSeq);
  co_await reply(clientId,
                 {ServerMessage::ResumeResult{true, static_cast<std::int64_t>(missed.size())}});

  // The missed messages go to the resuming connection alone: replayed to
  // everyone, stale deltas would corrupt the trees of clients that already
  // had them.
  for (const std::string& text : missed) {
    std::optional<ServerMessage> message;
    try {
      message = decodeServerMessage(text);
    } catch (const DecodingError&) {
      continue;  // a text that no longer decodes is skipped
    }
    co_await reply(clientId, std::move(*message));
  }
  // Then the current state, so the client can always rebuild a consistent
  // view whatever the buffer still held.
  {
    ServerMessage message{ServerMessage::WindowList{std::string(kDefaultOS), lastWindowList_}};
    co_await reply(clientId, std::move(message));
  }
  if (activeWindowId_) {
    if (auto tree = co_await services_.poller->latestTree(*activeWindowId_)) {
      ServerMessage snapshot{
          ServerMessage::AXTreeSnapshot{*activeWindowId_, 0, timestampNow(), std::move(*tree)}};
      co_await reply(clientId, std::move(snapshot));
    }
  }
}

Task<void> SessionManager::onClientAccepted(std::string connectionId) {
  // A client admitted while the list is unchanged would otherwise wait for
  // the next change to learn of any window. It is admitted already, so any
  // list broadcast from here on reaches it too.
  const std::uint64_t broadcastsBefore = windowListBroadcasts_;
  startWindowPolling();
  co_await pollWindowsOnStrand();
  if (windowListBroadcasts_ == broadcastsBefore) {
    {
      ServerMessage message{ServerMessage::WindowList{std::string(kDefaultOS), lastWindowList_}};
      co_await reply(connectionId, std::move(message));
    }
  }
  // Capture sends frames only when pixels change: give the newcomer the
  // latest image of every captured window now.
  co_await resendLastFrames();

  std::vector<WindowInfo> candidates;
  const std::int64_t ownPid = platform_.system->processID();
  for (const WindowInfo& window : lastWindowList_) {
    if (pidOfApplication(window.app) == std::optional<std::int64_t>(ownPid)) continue;
    candidates.push_back(window);
  }
  if (candidates.empty()) co_return;

  const WindowInfo first = candidates.front();
  co_await services_.windowManager->focusWindow(first.windowId);
  co_await sleepFor(serial_.executor(), options_.focusSettleDelay);
  co_await startCaptureAndPolling(first);

  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const WindowInfo& window = candidates[i];
    auto id = captureId(window.windowId);
    if (!id) continue;
    try {
      co_await services_.captureManager->startCapture(*id, kBackgroundFps);
    } catch (const std::exception& error) {
      log("Failed to start capture for " + std::to_string(window.windowId) + " " + window.app + ": " +
          error.what());
    }
  }
}

// ---- requests ----------------------------------------------------------------------

Task<std::optional<SessionManager::Point>> SessionManager::translateToScreen(std::int64_t windowId,
                                                                             double x, double y) {
  std::vector<WindowInfo> windows = co_await services_.windowManager->allWindows();
  for (const WindowInfo& window : windows) {
    if (window.windowId != windowId) continue;
    double scale = 2.0;
    if (platform_.screen && platform_.screen->mainScreenSize()) {
      scale = platform_.screen->backingScaleFactor();
    }
    co_return Point{window.frame.x + x / scale, window.frame.y + y / scale};
  }
  co_return std::nullopt;
}

Task<void> SessionManager::handleClick(std::int64_t windowId, double x, double y) {
  return serial_.run(pointerOnStrand(kClick, windowId, x, y));
}
Task<void> SessionManager::handleDoubleClick(std::int64_t windowId, double x, double y) {
  return serial_.run(pointerOnStrand(kDoubleClick, windowId, x, y));
}
Task<void> SessionManager::handleRightClick(std::int64_t windowId, double x, double y) {
  return serial_.run(pointerOnStrand(kRightClick, windowId, x, y));
}

Task<void> SessionManager::pointerOnStrand(int kind, std::int64_t windowId, double x, double y) {
  auto point = co_await translateToScreen(windowId, x, y);
  if (!point) co_return;
  InputInjectorService& injector = *services_.inputInjector;
  switch (kind) {
    case kClick: co_await injector.click(point->x, point->y); break;
    case kDoubleClick: co_await injector.doubleClick(point->x, point->y); break;
    default: co_await injector.rightClick(point->x, point->y); break;
  }
}

Task<void> SessionManager::handleScroll(std::int64_t windowId, double x, double y, double deltaX,
                                        double deltaY) {
  return serial_.run(scrollOnStrand(windowId, x, y, deltaX, deltaY));
}

Task<void> SessionManager::scrollOnStrand(std::int64_t windowId, double x, double y, double deltaX,
                                          double deltaY) {
  auto point = co_await translateToScreen(windowId, x, y);
  if (!point) co_return;
  co_await services_.inputInjector->scroll(point->x, point->y, deltaX, deltaY);
}

Task<void> SessionManager::handleDrag(std::int64_t windowId, double startX, double startY, double endX,
                                      double endY) {
  return serial_.run(dragOnStrand(windowId, startX, startY, endX, endY));
}

Task<void> SessionManager::dragOnStrand(std::int64_t windowId, double startX, double startY,
                                        double endX, double endY) {
  auto start = co_await translateToScreen(windowId, startX, startY);
  auto end = co_await translateToScreen(windowId, endX, endY);
  if (!start || !end) co_return;
  co_await services_.inputInjector->drag(start->x, start->y, end->x, end->y);
}

Task<void> SessionManager::handleKeystroke(std::int64_t keyCode, std::vector<std::string> modifiers) {
  // The injector runs on its own queue; nothing of this object is touched.
  return services_.inputInjector->keystroke(keyCode, std::move(modifiers));
}

Task<void> SessionManager::handleTypeText(std::string text) {
  return services_.inputInjector->typeText(std::move(text));
}

Task<void> SessionManager::handleInputAction(std::string action, std::string elementId,
                                             std::optional<std::int64_t> windowId, std::string) {
  return serial_.run(inputActionOnStrand(std::move(action), std::move(elementId), windowId));
}

Task<void> SessionManager::inputActionOnStrand(std::string action, std::string elementId,
                                               std::optional<std::int64_t> windowId) {
  const std::int64_t target = windowId ? *windowId : activeWindowId_.value_or(0);
  std::string failure;
  try {
    co_await services_.poller->performAction(action, elementId, target, *services_.inputInjector);
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ServerMessage error{ServerMessage::Error{std::nullopt, ErrorCode::axElementStale,
                                           ErrorSeverity::warning, "Action failed: " + failure,
                                           std::nullopt, true}};
  co_await broadcastOnStrand(std::move(error));
}

Task<void> SessionManager::handleWindowFocus(std::int64_t windowId) {
  return serial_.run(windowFocusOnStrand(windowId));
}

Task<void> SessionManager::windowFocusOnStrand(std::int64_t windowId) {
  log("Focus window " + std::to_string(windowId));
  co_await services_.windowManager->focusWindow(windowId);
  if (activeWindowId_) co_await setCaptureRate(*activeWindowId_, kBackgroundFps);

  for (const WindowInfo& window : lastWindowList_) {
    if (window.windowId != windowId) continue;
    auto id = captureId(windowId);
    if (id && co_await services_.captureManager->isCapturing(*id)) {
      co_await services_.captureManager->setFps(*id, kActiveFps);
      // Windows captured in the background at admission were never read
      // for accessibility; the focused window needs its tree.
      const bool registered = !polledWindows_.contains(windowId) && co_await startPolling(window);
      co_await services_.poller->setActiveWindow(windowId);
      if (registered) co_await services_.poller->start();
    } else {
      co_await startCaptureAndPolling(window);
    }
    break;
  }
  activeWindowId_ = windowId;
}

Task<void> SessionManager::handleWindowResize(std::int64_t windowId) {
  return services_.windowManager->resizeForMobile(windowId);
}

Task<void> SessionManager::handleWindowRestore(std::int64_t windowId) {
  return services_.windowManager->restoreWindow(windowId);
}

Task<void> SessionManager::handleStreamControl(std::string action) {
  return serial_.run(streamControlOnStrand(std::move(action)));
}

Task<void> SessionManager::streamControlOnStrand(std::string action) {
  if (!activeWindowId_) co_return;
  if (action == "pause") {
    co_await setCaptureRate(*activeWindowId_, 0);
  } else if (action == "resume") {
    co_await setCaptureRate(*activeWindowId_, kActiveFps);
  }
}

Task<void> SessionManager::handleAck(std::int64_t, std::int64_t) { co_return; }

Task<void> SessionManager::setCaptureRate(std::int64_t windowId, int fps) {
  if (auto id = captureId(windowId)) co_await services_.captureManager->setFps(*id, fps);
}

// ---- capture, polling and fan-out ----------------------------------------------------

Task<void> SessionManager::broadcast(ServerMessage message) {
  return serial_.run(broadcastOnStrand(std::move(message)));
}

Task<void> SessionManager::broadcastOnStrand(ServerMessage message) {
  try {
    co_await services_.server->sendJSON(message);
  } catch (const EncodingError&) {
    co_return;  // cannot be encoded: goes nowhere
  }
  if (!admittedClients_.contains(std::string(kRelayConnectionId))) co_return;
  co_await sendToRelay(std::move(message));
}

Task<void> SessionManager::didReceiveSnapshot(AXNode tree, std::int64_t windowID) {
  return broadcast({ServerMessage::AXTreeSnapshot{windowID, 0, timestampNow(), std::move(tree)}});
}

Task<void> SessionManager::didReceiveDeltas(std::vector<AXDeltaChange> changes, std::int64_t windowID) {
  return broadcast({ServerMessage::AXTreeDelta{windowID, 0, timestampNow(), std::move(changes)}});
}

Task<void> SessionManager::pollWindows() {
  co_await serial_.run(pollWindowsOnStrand());
}

Task<bool> SessionManager::pollWindowsOnStrand() {
  co_await services_.windowManager->refresh();
  std::vector<WindowInfo> windows = co_await services_.windowManager->allWindows();
  if (windows == lastWindowList_) co_return false;
  lastWindowList_ = windows;
  ++windowListBroadcasts_;
  ServerMessage list{ServerMessage::WindowList{std::string(kDefaultOS), std::move(windows)}};
  co_await broadcastOnStrand(std::move(list));
  co_return true;
}

void SessionManager::startWindowPolling() {
  // One loop serves every client for the life of the process.
  if (windowPollingStarted_) return;
  windowPollingStarted_ = true;
  auto loop = [](std::weak_ptr<SessionManager> weak, Executor executor,
                 std::chrono::milliseconds period) -> Task<void> {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->pollWindowsOnStrand();
      }
      co_await sleepFor(executor, period);
    }
  };
  asio::co_spawn(serial_.executor(), loop(weak_from_this(), serial_.executor(), options_.windowPollPeriod),
                 asio::detached);
}

std::optional<std::int64_t> SessionManager::pidOfApplication(const std::string& app) const {
  for (const platform::RunningApplication& application : platform_.applications->runningApplications()) {
    if (application.localizedName == app) return application.pid;
  }
  return std::nullopt;
}

Task<void> SessionManager::startCaptureAndPolling(WindowInfo window) {
  log("Starting capture for window " + std::to_string(window.windowId) + ": " + window.app);
  auto id = captureId(window.windowId);
  if (id) {
    try {
      co_await services_.captureManager->startCapture(*id, kActiveFps);
    } catch (const std::exception& error) {
      log("Failed to start capture for " + std::to_string(window.windowId) + ": " + error.what());
    }
  }

  if (co_await startPolling(window)) {
    co_await services_.poller->setActiveWindow(window.windowId);
    co_await services_.poller->start();
  }
  activeWindowId_ = window.windowId;
}

Task<bool> SessionManager::startPolling(WindowInfo window) {
  auto id = captureId(window.windowId);
  platform::AXElementRef element;
  if (auto pid = pidOfApplication(window.app); pid && id) {
    element = platform::findWindowElement(*platform_.accessibility, *pid, *id);
  }
  if (!element) co_return false;
  polledWindows_.insert(window.windowId);
  co_await services_.poller->startPolling(window.windowId, element, window.frame);
  co_return true;
}

void SessionManager::onFrame(Bytes jpeg, std::uint32_t windowID, std::uint16_t width,
                             std::uint16_t height) {
  // Called on a capture queue: only start the task that sends the frame.
  asio::co_spawn(serial_.executor(), forwardFrame(std::move(jpeg), windowID, width, height),
                 asio::detached);
}

Task<void> SessionManager::forwardFrame(Bytes jpeg, std::uint32_t windowID, std::uint16_t width,
                                        std::uint16_t height) {
  lastFrames_[windowID] = LastFrame{jpeg, width, height};
  const bool toRelay = admittedClients_.contains(std::string(kRelayConnectionId));
  if (toRelay) {
    co_await services_.server->sendJPEGFrame(windowID, jpeg, width, height);
    co_await sendRelayBinaryFrame(windowID, std::move(jpeg), width, height);
  } else {
    co_await services_.server->sendJPEGFrame(windowID, std::move(jpeg), width, height);
  }
}

Task<void> SessionManager::sendRelayBinaryFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                                                std::uint16_t height) {
  if (!co_await services_.relayClient->isConnected()) co_return;
  ++relayFrameSeq_;
  auto header = imageFrameHeader(windowID, relayFrameSeq_, currentTimestampMs(), width, height);
  Bytes frame;
  frame.reserve(header.size() + jpeg.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), jpeg.begin(), jpeg.end());
  co_await services_.relayClient->sendBinary(std::move(frame));
}

Task<void> SessionManager::resendLastFrames() {
  // Copied first: sending waits, and new frames may replace entries meanwhile.
  std::map<std::uint32_t, LastFrame> frames = lastFrames_;
  for (auto& [windowID, frame] : frames) {
    co_await forwardFrame(std::move(frame.jpeg), windowID, frame.width, frame.height);
  }
}

Task<void> SessionManager::onRelayLink(bool connected) {
  // Every new link starts from scratch: whoever is on the other side now
  // must be admitted again.
  ++relayLinkEpoch_;
  if (!connected) co_await onClientGone(std::string(kRelayConnectionId));
  if (observer_.relayLinkChanged) observer_.relayLinkChanged(connected);
}

Task<void> SessionManager::onClientGone(std::string connectionId) {
  if (admittedClients_.erase(connectionId) == 0) co_return;
  if (observer_.clientLeft) observer_.clientLeft(connectionId);
}

}  // namespace corvane
