#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAgent/Async.h"

namespace corvane {

// Receives every client request that passes the router. Implemented by the
// session manager, which runs each operation on its own serial executor.
// `clientId` is the connection id: a WebSocket connection's UUID, or "relay"
// for the relay link.
class MessageRouterDelegate {
 public:
  virtual ~MessageRouterDelegate() = default;

  virtual Task<void> handleAuth(std::string token, std::string clientId) = 0;
  virtual Task<void> handleConnectionRequest(std::string clientId, std::string clientName,
                                             std::string pin, std::string connectionId) = 0;
  virtual Task<void> handleInputAction(std::string action, std::string elementId,
                                       std::optional<std::int64_t> windowId,
                                       std::string clientId) = 0;
  virtual Task<void> handleResumeSession(std::string token, std::int64_t lastSeq,
                                         std::string clientId) = 0;
  virtual Task<void> handleWindowFocus(std::int64_t windowId) = 0;
  virtual Task<void> handleWindowResize(std::int64_t windowId) = 0;
  virtual Task<void> handleWindowRestore(std::int64_t windowId) = 0;
  virtual Task<void> handleKeystroke(std::int64_t keyCode, std::vector<std::string> modifiers) = 0;
  virtual Task<void> handleTypeText(std::string text) = 0;
  virtual Task<void> handleClick(std::int64_t windowId, double x, double y) = 0;
  virtual Task<void> handleDoubleClick(std::int64_t windowId, double x, double y) = 0;
  virtual Task<void> handleRightClick(std::int64_t windowId, double x, double y) = 0;
  virtual Task<void> handleScroll(std::int64_t windowId, double x, double y, double deltaX,
                                  double deltaY) = 0;
  virtual Task<void> handleDrag(std::int64_t windowId, double startX, double startY, double endX,
                                double endY) = 0;
  virtual Task<void> handleAck(std::int64_t lastFrameSeq, std::int64_t echoTimestamp) = 0;
  virtual Task<void> handleStreamControl(std::string action) = 0;
  // True when the session manager has admitted that connection.
  virtual Task<bool> isAdmitted(std::string clientId) = 0;
};

// Turns one JSON text from a client into at most one delegate call. Holds no
// state.
namespace MessageRouter {

// Decodes `json`; on failure writes "[MessageRouter] Failed to decode: ..."
// and returns. Requests other than auth, connectionRequest, resumeSession and
// heartbeat are dropped silently unless the delegate has admitted
// `clientId`. Returns once the delegate operation it called has finished.
// Never throws.
Task<void> route(std::string json, std::string clientId, MessageRouterDelegate& delegate);

}  // namespace MessageRouter

}  // namespace corvane
