#pragma once

// The operations the session manager needs of the services it owns. Each
// service implements its interface and runs the operations on its own serial
// executor (or queue); the session manager can be built and tested against
// these interfaces alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace corvane {

namespace platform {
class AXElement;
}

class MessageRouterDelegate;

// A live accessibility element of the platform, opaque to the session core.
using AXElementHandle = std::shared_ptr<platform::AXElement>;

// Where the relay service is and under which device id the agent registers.
struct RelayConfig {
  std::string url;
  std::string deviceId;
  bool operator==(const RelayConfig&) const = default;
};

// What the listener needs to speak TLS: the certificate chain and private key
// as PEM text, and the ALPN protocols it offers.
struct ServerTLSConfig {
  std::string certificateChainPEM;
  std::string privateKeyPEM;
  std::vector<std::string> alpnProtocols;
  bool operator==(const ServerTLSConfig&) const = default;
};

// Called on a capture queue for every encoded frame.
using FrameCallback =
    std::function<void(Bytes jpeg, std::uint32_t windowID, std::uint16_t width, std::uint16_t height)>;

// A failed input or accessibility operation.
class InputError : public std::exception {
 public:
  enum class Kind { actionFailed, elementNotFound, eventCreationFailed };

  static InputError actionFailed(std::string message) { return {Kind::actionFailed, std::move(message)}; }
  static InputError elementNotFound(std::string elementId) {
    return {Kind::elementNotFound, std::move(elementId)};
  }
  static InputError eventCreationFailed() { return {Kind::eventCreationFailed, {}}; }

  Kind kind() const { return kind_; }
  // The message or element id; empty for eventCreationFailed.
  const std::string& payload() const { return payload_; }
  // The case name, then the payload in parentheses as a quoted, escaped string
  // literal: elementNotFound("ax-00beef").
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const InputError& other) const {
    return kind_ == other.kind_ && payload_ == other.payload_;
  }

 private:
  InputError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string description_;
};

// The certificate could not be made.
class TLSError : public std::runtime_error {
 public:
  TLSError() : std::runtime_error("certGenerationFailed") {}
  bool operator==(const TLSError&) const { return true; }
};

// The capture service does not list the window.
class CaptureError : public std::runtime_error {
 public:
  CaptureError() : std::runtime_error("windowNotFound") {}
  bool operator==(const CaptureError&) const { return true; }
};

// ---- services ---------------------------------------------------------------

class WebSocketServerService {
 public:
  virtual ~WebSocketServerService() = default;
  // Returns once the listener is bound; throws when it cannot be.
  virtual Task<void> start(int port, std::optional<ServerTLSConfig> tlsConfig,
                           std::filesystem::path staticRoot,
                           std::optional<std::filesystem::path> iconDir, std::string autoToken,
                           MessageRouterDelegate& delegate) = 0;
  // Numbered, buffered for resume and sent to every admitted connection.
  // Throws EncodingError when the message cannot be encoded.
  virtual Task<void> sendJSON(ServerMessage message) = 0;
  // Sent to that connection only, admitted or not; neither numbered nor buffered.
  virtual Task<void> sendJSON(ServerMessage message, std::string clientId) = 0;
  // From now on the connection receives session data.
  virtual Task<void> admitClient(std::string clientId) = 0;
  virtual Task<void> sendJPEGFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                                   std::uint16_t height) = 0;
  // The buffered message texts numbered after `seq`, oldest first.
  virtual Task<std::vector<std::string>> eventsAfterSeq(std::int64_t seq) = 0;
  // The dotted peer address of that registered connection, or absent.
  virtual Task<std::optional<std::string>> peerAddress(std::string clientId) = 0;
  // Called with the client id of every registered connection that ended,
  // on the server's own executor. Set before start.
  virtual void setDisconnectObserver(std::function<void(std::string clientId)> observer) = 0;
};

class RelayClientService {
 public:
  virtual ~RelayClientService() = default;
  // Returns once the link has been started; reports no failure.
  virtual Task<void> connect(RelayConfig config, MessageRouterDelegate& delegate) = 0;
  virtual Task<bool> isConnected() = 0;
  // Sent as one text message while connected, dropped otherwise.
  virtual Task<void> sendJSON(std::string json) = 0;
  // Sent as one binary message while connected, dropped otherwise.
  virtual Task<void> sendBinary(Bytes frame) = 0;
  // Called on the client's executor with true when a link comes up and false
  // when it goes down. Every new link starts not admitted.
  virtual void setLinkObserver(std::function<void(bool connected)> observer) = 0;
};

class TLSManagerService {
 public:
  virtual ~TLSManagerService() = default;
  // Makes the certificate first when it is missing. Throws TLSError.
  virtual ServerTLSConfig tlsConfiguration() = 0;
  virtual std::optional<std::string> lanIPAddress() = 0;
  virtual std::optional<std::string> tailscaleIPAddress() = 0;
};

class InputInjectorService {
 public:
  virtual ~InputInjectorService() = default;
  // Each returns once its events have been posted.
  virtual Task<void> click(double screenX, double screenY) = 0;
  virtual Task<void> doubleClick(double screenX, double screenY) = 0;
  virtual Task<void> rightClick(double screenX, double screenY) = 0;
  virtual Task<void> scroll(double screenX, double screenY, double deltaX, double deltaY) = 0;
  virtual Task<void> drag(double startScreenX, double startScreenY, double endScreenX,
                          double endScreenY) = 0;
  virtual Task<void> keystroke(std::int64_t keyCode, std::vector<std::string> modifiers) = 0;
  virtual Task<void> typeText(std::string text) = 0;
  // Throws InputError::actionFailed when the accessibility service refuses.
  virtual Task<void> performAction(std::string action, AXElementHandle element) = 0;
};

// Receives the trees the poller reads.
class AXTreePollerDelegate {
 public:
  virtual ~AXTreePollerDelegate() = default;
  virtual Task<void> didReceiveSnapshot(AXNode tree, std::int64_t windowID) = 0;
  // `changes` is never empty.
  virtual Task<void> didReceiveDeltas(std::vector<AXDeltaChange> changes, std::int64_t windowID) = 0;
};

class AXTreePollerService {
 public:
  virtual ~AXTreePollerService() = default;
  virtual void setDelegate(AXTreePollerDelegate* delegate) = 0;
  // Registers the window (again); it gets a snapshot at its next poll.
  virtual Task<void> startPolling(std::int64_t windowID, AXElementHandle element,
                                  AXFrame windowFrame) = 0;
  virtual Task<void> setActiveWindow(std::int64_t windowID) = 0;
  // Starts the poll loop; at most one runs at a time.
  virtual Task<void> start() = 0;
  // The tree last handed to the delegate for that window (the snapshot with
  // every delta since applied, which is the tree the poller diffs against),
  // absent when the window has not been read yet. A resumed client gets it as
  // a fresh snapshot.
  virtual Task<std::optional<AXNode>> latestTree(std::int64_t windowID) = 0;
  // Performs the action on the element of the window's latest walk. Throws
  // InputError.
  virtual Task<void> performAction(std::string action, std::string elementId,
                                   std::int64_t windowID, InputInjectorService& injector) = 0;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // A window already captured is left unchanged. Throws CaptureError when the
  // window is not listed, or the capture service's own error.
  virtual Task<void> startCapture(std::uint32_t windowID, int fps) = 0;
  // 0 pauses. Does nothing for a window not captured.
  virtual Task<void> setFps(std::uint32_t windowID, int fps) = 0;
  virtual Task<bool> isCapturing(std::uint32_t windowID) = 0;
  // Set once at start-up, before any capture starts.
  virtual void setOnFrame(FrameCallback onFrame) = 0;
};

class WindowManagerService {
 public:
  virtual ~WindowManagerService() = default;
  virtual std::filesystem::path iconDirectory() const = 0;
  // Rebuilds the window list, or keeps it when the query fails.
  virtual Task<void> refresh() = 0;
  // The current list, in window-server order (front to back).
  virtual Task<std::vector<WindowInfo>> allWindows() = 0;
  virtual Task<std::optional<AXFrame>> windowFrame(std::int64_t windowId) = 0;
  // Activates the window's application and raises it; nothing for an unknown id.
  virtual Task<void> focusWindow(std::int64_t windowId) = 0;
  // Gives the window the phone-sized frame, remembering the old one.
  virtual Task<void> resizeForMobile(std::int64_t windowId) = 0;
  virtual Task<void> restoreWindow(std::int64_t windowId) = 0;
};

}  // namespace corvane
