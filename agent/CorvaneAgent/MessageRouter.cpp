#include "CorvaneAgent/MessageRouter.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace corvane::MessageRouter {
namespace {

using M = ClientMessage;

// Messages that may come from a connection that is not yet admitted.
bool needsAdmission(const ClientMessage::Kind& kind) {
  return !(std::holds_alternative<M::Auth>(kind) ||
           std::holds_alternative<M::ConnectionRequest>(kind) ||
           std::holds_alternative<M::ResumeSession>(kind) ||
           std::holds_alternative<M::Heartbeat>(kind));
}

Task<void> dispatch(ClientMessage::Kind kind, std::string clientId, MessageRouterDelegate& d) {
  if (auto* m = std::get_if<M::Auth>(&kind)) {
    co_await d.handleAuth(std::move(m->token), std::move(clientId));
  } else if (auto* m = std::get_if<M::ConnectionRequest>(&kind)) {
    co_await d.handleConnectionRequest(std::move(m->clientId), std::move(m->clientName),
                                       std::move(m->pin), std::move(clientId));
  } else if (auto* m = std::get_if<M::ResumeSession>(&kind)) {
    co_await d.handleResumeSession(std::move(m->token), m->lastSeq, std::move(clientId));
  } else if (auto* m = std::get_if<M::InputAction>(&kind)) {
    co_await d.handleInputAction(std::move(m->action), std::move(m->elementId), m->windowId,
                                 std::move(clientId));
  } else if (auto* m = std::get_if<M::WindowFocus>(&kind)) {
    co_await d.handleWindowFocus(m->windowId);
  } else if (auto* m = std::get_if<M::WindowResize>(&kind)) {
    co_await d.handleWindowResize(m->windowId);
  } else if (auto* m = std::get_if<M::WindowRestore>(&kind)) {
    co_await d.handleWindowRestore(m->windowId);
  } else if (auto* m = std::get_if<M::Keystroke>(&kind)) {
    co_await d.handleKeystroke(m->keyCode, std::move(m->modifiers));
  } else if (auto* m = std::get_if<M::TypeText>(&kind)) {
    co_await d.handleTypeText(std::move(m->text));
  } else if (auto* m = std::get_if<M::Click>(&kind)) {
    co_await d.handleClick(m->windowId, m->x, m->y);
  } else if (auto* m = std::get_if<M::DoubleClick>(&kind)) {
    co_await d.handleDoubleClick(m->windowId, m->x, m->y);
  } else if (auto* m = std::get_if<M::RightClick>(&kind)) {
    co_await d.handleRightClick(m->windowId, m->x, m->y);
  } else if (auto* m = std::get_if<M::Scroll>(&kind)) {
    co_await d.handleScroll(m->windowId, m->x, m->y, m->deltaX, m->deltaY);
  } else if (auto* m = std::get_if<M::Drag>(&kind)) {
    co_await d.handleDrag(m->windowId, m->startX, m->startY, m->endX, m->endY);
  } else if (auto* m = std::get_if<M::Ack>(&kind)) {
    co_await d.handleAck(m->lastFrameSeq, m->echoTimestamp);
  } else if (auto* m = std::get_if<M::StreamControl>(&kind)) {
    co_await d.handleStreamControl(std::move(m->action));
  }
  // Heartbeat: nothing to do.
}

}  // namespace

Task<void> route(std::string json, std::string clientId, MessageRouterDelegate& delegate) {
  ClientMessage message;
  try {
    message = decodeClientMessage(json);
  } catch (const DecodingError& error) {
    logLine("MessageRouter", std::string("Failed to decode: ") + error.what());
    co_return;
  }

  std::string type(message.type());
  try {
    if (needsAdmission(message.kind) && !co_await delegate.isAdmitted(clientId)) co_return;
    co_await dispatch(std::move(message.kind), std::move(clientId), delegate);
  } catch (const std::exception& error) {
    // Delegate operations handle their own failures; anything that still
    // escapes is reported here so one request cannot take the caller down.
    logLine("MessageRouter", "Handling " + type + " failed: " + error.what());
  }
}

}  // namespace corvane::MessageRouter
