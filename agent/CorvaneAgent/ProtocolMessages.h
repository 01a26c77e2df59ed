#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/ErrorCodes.h"
#include "CorvaneAgent/JSONCoding.h"

namespace corvane {

// What a client sends: one flat JSON object whose "type" names the case.
struct ClientMessage {
  struct Auth {
    std::string token;
    bool operator==(const Auth&) const = default;
  };
  struct InputAction {
    std::string action;
    std::string elementId;
    std::optional<std::int64_t> windowId;
    bool operator==(const InputAction&) const = default;
  };
  struct ResumeSession {
    std::string token;
    std::int64_t lastSeq = 0;
    bool operator==(const ResumeSession&) const = default;
  };
  struct WindowFocus {
    std::int64_t windowId = 0;
    bool operator==(const WindowFocus&) const = default;
  };
  struct WindowResize {
    std::int64_t windowId = 0;
    bool operator==(const WindowResize&) const = default;
  };
  struct WindowRestore {
    std::int64_t windowId = 0;
    bool operator==(const WindowRestore&) const = default;
  };
  struct Keystroke {
    std::int64_t keyCode = 0;
    std::vector<std::string> modifiers;
    bool operator==(const Keystroke&) const = default;
  };
  struct TypeText {
    std::string text;
    bool operator==(const TypeText&) const = default;
  };
  struct Click {
    std::int64_t windowId = 0;
    double x = 0;
    double y = 0;
    bool operator==(const Click&) const = default;
  };
  struct DoubleClick {
    std::int64_t windowId = 0;
    double x = 0;
    double y = 0;
    bool operator==(const DoubleClick&) const = default;
  };
  struct RightClick {
    std::int64_t windowId = 0;
    double x = 0;
    double y = 0;
    bool operator==(const RightClick&) const = default;
  };
  struct Scroll {
    std::int64_t windowId = 0;
    double x = 0;
    double y = 0;
    double deltaX = 0;
    double deltaY = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Drag {
    std::int64_t windowId = 0;
    double startX = 0;
    double startY = 0;
    double endX = 0;
    double endY = 0;
    bool operator==(const Drag&) const = default;
  };
  struct Ack {
    std::int64_t lastFrameSeq = 0;
    std::int64_t echoTimestamp = 0;
    bool operator==(const Ack&) const = default;
  };
  struct StreamControl {
    std::string action;
    bool operator==(const StreamControl&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  struct ConnectionRequest {
    std::string clientId;
    std::string clientName;
    std::string pin;
    bool operator==(const ConnectionRequest&) const = default;
  };

  using Kind = std::variant<Auth, InputAction, ResumeSession, WindowFocus, WindowResize,
                            WindowRestore, Keystroke, TypeText, Click, DoubleClick, RightClick,
                            Scroll, Drag, Ack, StreamControl, Heartbeat, ConnectionRequest>;
  Kind kind;

  // The value of "type".
  std::string_view type() const;

  bool operator==(const ClientMessage&) const = default;
};

// One entry of the window list.
struct WindowInfo {
  std::int64_t windowId = 0;
  std::string app;
  std::string title;
  std::optional<std::string> iconUrl;
  AXFrame frame;
  bool isMinimized = false;
  bool isMobileMode = false;

  // Compares windowId, title, isMinimized and isMobileMode only: a window
  // that merely moves or changes size or icon is the same entry.
  bool operator==(const WindowInfo& other) const {
    return windowId == other.windowId && title == other.title &&
           isMinimized == other.isMinimized && isMobileMode == other.isMobileMode;
  }
};

// One change of an accessibility delta; its JSON names the case in "op".
struct AXDeltaChange {
  struct Update {
    std::string id;
    std::map<std::string, AXValue> fields;
    bool operator==(const Update&) const = default;
  };
  struct Add {
    std::string id;
    std::string parentId;
    std::int64_t insertionIndex = 0;
    AXNode node;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };

  using Kind = std::variant<Update, Add, Remove>;
  Kind kind;

  // The value of "op".
  std::string_view op() const;

  bool operator==(const AXDeltaChange&) const = default;
};

// What the agent sends: one flat JSON object whose "type" names the case.
struct ServerMessage {
  struct AuthResult {
    bool success = false;
    std::string agentVersion;
    std::int64_t protocolVersion = 0;
    bool operator==(const AuthResult&) const = default;
  };
  struct ResumeResult {
    bool success = false;
    std::int64_t missedEvents = 0;
    bool operator==(const ResumeResult&) const = default;
  };
  struct WindowList {
    std::string os;
    std::vector<WindowInfo> windows;
    bool operator==(const WindowList&) const = default;
  };
  struct AXTreeSnapshot {
    std::int64_t windowID = 0;
    std::int64_t seq = 0;
    std::int64_t timestamp = 0;
    AXNode tree;
    bool operator==(const AXTreeSnapshot&) const = default;
  };
  struct AXTreeDelta {
    std::int64_t windowID = 0;
    std::int64_t seq = 0;
    std::int64_t timestamp = 0;
    std::vector<AXDeltaChange> changes;
    bool operator==(const AXTreeDelta&) const = default;
  };
  struct Error {
    std::optional<std::int64_t> seq;
    ErrorCode code = ErrorCode::internalError;
    ErrorSeverity severity = ErrorSeverity::error;
    std::string message;
    std::optional<std::map<std::string, std::string>> context;
    bool recoverable = false;
    bool operator==(const Error&) const = default;
  };
  struct SessionEnding {
    std::string reason;
    bool reconnectAllowed = false;
    bool operator==(const SessionEnding&) const = default;
  };
  struct ConnectionResponse {
    std::string clientId;
    bool accepted = false;
    bool trusted = false;
    bool operator==(const ConnectionResponse&) const = default;
  };

  using Kind = std::variant<AuthResult, ResumeResult, WindowList, AXTreeSnapshot, AXTreeDelta,
                            Error, SessionEnding, ConnectionResponse>;
  Kind kind;

  // The value of "type".
  std::string_view type() const;

  bool operator==(const ServerMessage&) const = default;
};

// What the agent announces about itself.
inline constexpr std::string_view kAgentVersion = "2.0.0";
inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::string_view kDefaultOS = "macos";

// JSON text without indentation, keys in declaration order, absent optionals
// left out. Throws EncodingError when a float to be written is not finite.
std::string encodeJSON(const ClientMessage& message);
std::string encodeJSON(const ServerMessage& message);
std::string encodeJSON(const WindowInfo& window);
std::string encodeJSON(const AXDeltaChange& change);

// Throws DecodingError, with a description, when the bytes are not a valid
// message; no partial message is ever produced.
ClientMessage decodeClientMessage(std::string_view json);
ServerMessage decodeServerMessage(std::string_view json);
WindowInfo decodeWindowInfo(std::string_view json);
AXDeltaChange decodeAXDeltaChange(std::string_view json);

}  // namespace corvane
