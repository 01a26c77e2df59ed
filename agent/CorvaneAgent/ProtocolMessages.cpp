#include "CorvaneAgent/ProtocolMessages.h"

#include <array>

#include "CorvaneAgent/JSONCodingInternal.h"

namespace corvane {
namespace {

using json::Value;
using json::Writer;

constexpr std::array<std::string_view, std::variant_size_v<ClientMessage::Kind>> kClientTypes{
    "auth",     "inputAction", "resumeSession", "windowFocus", "windowResize",
    "windowRestore", "keystroke", "typeText", "click", "doubleClick",
    "rightClick", "scroll", "drag", "ack", "streamControl",
    "heartbeat", "connectionRequest",
};

constexpr std::array<std::string_view, std::variant_size_v<ServerMessage::Kind>> kServerTypes{
    "authResult",  "resumeResult", "windowList",    "axTreeSnapshot",
    "axTreeDelta", "error",        "sessionEnding", "connectionResponse",
};

constexpr std::array<std::string_view, std::variant_size_v<AXDeltaChange::Kind>> kDeltaOps{
    "update", "add", "remove"};

// ---- writing ---------------------------------------------------------------

void field(Writer& w, std::string_view name, std::string_view text) {
  json::key(w, name);
  json::string(w, text);
}
void field(Writer& w, std::string_view name, std::int64_t integer) {
  json::key(w, name);
  w.Int64(integer);
}
void field(Writer& w, std::string_view name, double number) {
  json::key(w, name);
  json::number(w, number);
}
void boolField(Writer& w, std::string_view name, bool flag) {
  json::key(w, name);
  w.Bool(flag);
}
void stringList(Writer& w, std::string_view name, const std::vector<std::string>& items) {
  json::key(w, name);
  w.StartArray();
  for (const std::string& item : items) json::string(w, item);
  w.EndArray();
}

void writeFields(Writer& w, const ClientMessage::Auth& m) { field(w, "token", m.token); }
void writeFields(Writer& w, const ClientMessage::InputAction& m) {
  field(w, "action", m.action);
  field(w, "elementId", m.elementId);
  if (m.windowId) field(w, "windowId", *m.windowId);
}
void writeFields(Writer& w, const ClientMessage::ResumeSession& m) {
  field(w, "token", m.token);
  field(w, "lastSeq", m.lastSeq);
}
void writeFields(Writer& w, const ClientMessage::WindowFocus& m) { field(w, "windowId", m.windowId); }
void writeFields(Writer& w, const ClientMessage::WindowResize& m) { field(w, "windowId", m.windowId); }
void writeFields(Writer& w, const ClientMessage::WindowRestore& m) {
  field(w, "windowId", m.windowId);
}
void writeFields(Writer& w, const ClientMessage::Keystroke& m) {
  field(w, "keyCode", m.keyCode);
  stringList(w, "modifiers", m.modifiers);
}
void writeFields(Writer& w, const ClientMessage::TypeText& m) { field(w, "text", m.text); }
template <typename Point>
void writePoint(Writer& w, const Point& m) {
  field(w, "windowId", m.windowId);
  field(w, "x", m.x);
  field(w, "y", m.y);
}
void writeFields(Writer& w, const ClientMessage::Click& m) { writePoint(w, m); }
void writeFields(Writer& w, const ClientMessage::DoubleClick& m) { writePoint(w, m); }
void writeFields(Writer& w, const ClientMessage::RightClick& m) { writePoint(w, m); }
void writeFields(Writer& w, const ClientMessage::Scroll& m) {
  writePoint(w, m);
  field(w, "deltaX", m.deltaX);
  field(w, "deltaY", m.deltaY);
}
void writeFields(Writer& w, const ClientMessage::Drag& m) {
  field(w, "windowId", m.windowId);
  field(w, "startX", m.startX);
  field(w, "startY", m.startY);
  field(w, "endX", m.endX);
  field(w, "endY", m.endY);
}
void writeFields(Writer& w, const ClientMessage::Ack& m) {
  field(w, "lastFrameSeq", m.lastFrameSeq);
  field(w, "echoTimestamp", m.echoTimestamp);
}
void writeFields(Writer& w, const ClientMessage::StreamControl& m) { field(w, "action", m.action); }
void writeFields(Writer&, const ClientMessage::Heartbeat&) {}
void writeFields(Writer& w, const ClientMessage::ConnectionRequest& m) {
  field(w, "clientId", m.clientId);
  field(w, "clientName", m.clientName);
  field(w, "pin", m.pin);
}

void writeFields(Writer& w, const ServerMessage::AuthResult& m) {
  boolField(w, "success", m.success);
  field(w, "agentVersion", m.agentVersion);
  field(w, "protocolVersion", m.protocolVersion);
}
void writeFields(Writer& w, const ServerMessage::ResumeResult& m) {
  boolField(w, "success", m.success);
  field(w, "missedEvents", m.missedEvents);
}
void writeFields(Writer& w, const ServerMessage::WindowList& m);
void writeFields(Writer& w, const ServerMessage::AXTreeSnapshot& m) {
  field(w, "windowID", m.windowID);
  field(w, "seq", m.seq);
  field(w, "timestamp", m.timestamp);
  json::key(w, "tree");
  json::write(w, m.tree);
}
void writeFields(Writer& w, const ServerMessage::AXTreeDelta& m);
void writeFields(Writer& w, const ServerMessage::Error& m) {
  if (m.seq) field(w, "seq", *m.seq);
  field(w, "code", rawValue(m.code));
  field(w, "severity", rawValue(m.severity));
  field(w, "message", m.message);
  if (m.context) {
    json::key(w, "context");
    w.StartObject();
    for (const auto& [name, text] : *m.context) field(w, name, text);
    w.EndObject();
  }
  boolField(w, "recoverable", m.recoverable);
}
void writeFields(Writer& w, const ServerMessage::SessionEnding& m) {
  field(w, "reason", m.reason);
  boolField(w, "reconnectAllowed", m.reconnectAllowed);
}
void writeFields(Writer& w, const ServerMessage::ConnectionResponse& m) {
  field(w, "clientId", m.clientId);
  boolField(w, "accepted", m.accepted);
  boolField(w, "trusted", m.trusted);
}

}  // namespace

namespace json {

void write(Writer& w, const WindowInfo& window) {
  w.StartObject();
  field(w, "windowId", window.windowId);
  field(w, "app", window.app);
  field(w, "title", window.title);
  if (window.iconUrl) field(w, "iconUrl", *window.iconUrl);
  key(w, "frame");
  write(w, window.frame);
  boolField(w, "isMinimized", window.isMinimized);
  boolField(w, "isMobileMode", window.isMobileMode);
  w.EndObject();
}

void write(Writer& w, const AXDeltaChange& change) {
  w.StartObject();
  field(w, "op", change.op());
  std::visit(
      [&w](const auto& c) {
        using Case = std::decay_t<decltype(c)>;
        field(w, "id", c.id);
        if constexpr (std::is_same_v<Case, AXDeltaChange::Update>) {
          key(w, "fields");
          w.StartObject();
          for (const auto& [name, value] : c.fields) {
            key(w, name);
            write(w, value);
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<Case, AXDeltaChange::Add>) {
          field(w, "parentId", c.parentId);
          field(w, "insertionIndex", c.insertionIndex);
          key(w, "node");
          write(w, c.node);
        }
      },
      change.kind);
  w.EndObject();
}

void write(Writer& w, const ClientMessage& message) {
  w.StartObject();
  field(w, "type", message.type());
  std::visit([&w](const auto& m) { writeFields(w, m); }, message.kind);
  w.EndObject();
}

void write(Writer& w, const ServerMessage& message) {
  w.StartObject();
  field(w, "type", message.type());
  std::visit([&w](const auto& m) { writeFields(w, m); }, message.kind);
  w.EndObject();
}

}  // namespace json

namespace {

void writeFields(Writer& w, const ServerMessage::WindowList& m) {
  field(w, "os", m.os);
  json::key(w, "windows");
  w.StartArray();
  for (const WindowInfo& window : m.windows) json::write(w, window);
  w.EndArray();
}

void writeFields(Writer& w, const ServerMessage::AXTreeDelta& m) {
  field(w, "windowID", m.windowID);
  field(w, "seq", m.seq);
  field(w, "timestamp", m.timestamp);
  json::key(w, "changes");
  w.StartArray();
  for (const AXDeltaChange& change : m.changes) json::write(w, change);
  w.EndArray();
}

// ---- reading ---------------------------------------------------------------

using json::readBool;
using json::readFloat;
using json::readInteger;
using json::readString;

std::vector<std::string> readStringList(const Value& o, std::string_view name) {
  const Value& list = json::require(o, name);
  if (!list.IsArray()) throw DecodingError("value of key \"" + std::string(name) + "\" is not an array");
  std::vector<std::string> items;
  items.reserve(list.Size());
  for (const Value& item : list.GetArray()) {
    if (!item.IsString()) {
      throw DecodingError("value of key \"" + std::string(name) + "\" is not an array of strings");
    }
    items.emplace_back(item.GetString(), item.GetStringLength());
  }
  return items;
}

std::optional<std::int64_t> readOptionalInteger(const Value& o, std::string_view name) {
  const Value* value = json::find(o, name);
  if (value == nullptr || value->IsNull()) return std::nullopt;
  return readInteger(o, name);
}

template <typename Enum, typename Parse>
Enum readEnum(const Value& o, std::string_view name, Parse parse) {
  std::string raw = readString(o, name);
  if (auto value = parse(raw)) return *value;
  throw DecodingError("value of key \"" + std::string(name) + "\" is not a known case: " + raw);
}

template <typename Point>
Point readPoint(const Value& o) {
  return Point{readInteger(o, "windowId"), readFloat(o, "x"), readFloat(o, "y")};
}

using ClientReader = ClientMessage::Kind (*)(const Value&);
constexpr std::array<ClientReader, std::variant_size_v<ClientMessage::Kind>> kClientReaders{
    [](const Value& o) -> ClientMessage::Kind { return ClientMessage::Auth{readString(o, "token")}; },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::InputAction{readString(o, "action"), readString(o, "elementId"),
                                        readOptionalInteger(o, "windowId")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::ResumeSession{readString(o, "token"), readInteger(o, "lastSeq")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::WindowFocus{readInteger(o, "windowId")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::WindowResize{readInteger(o, "windowId")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::WindowRestore{readInteger(o, "windowId")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::Keystroke{readInteger(o, "keyCode"), readStringList(o, "modifiers")};
    },
    [](const Value& o) -> ClientMessage::Kind { return ClientMessage::TypeText{readString(o, "text")}; },
    [](const Value& o) -> ClientMessage::Kind { return readPoint<ClientMessage::Click>(o); },
    [](const Value& o) -> ClientMessage::Kind { return readPoint<ClientMessage::DoubleClick>(o); },
    [](const Value& o) -> ClientMessage::Kind { return readPoint<ClientMessage::RightClick>(o); },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::Scroll{readInteger(o, "windowId"), readFloat(o, "x"), readFloat(o, "y"),
                                   readFloat(o, "deltaX"), readFloat(o, "deltaY")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::Drag{readInteger(o, "windowId"), readFloat(o, "startX"),
                                 readFloat(o, "startY"), readFloat(o, "endX"), readFloat(o, "endY")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::Ack{readInteger(o, "lastFrameSeq"), readInteger(o, "echoTimestamp")};
    },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::StreamControl{readString(o, "action")};
    },
    [](const Value&) -> ClientMessage::Kind { return ClientMessage::Heartbeat{}; },
    [](const Value& o) -> ClientMessage::Kind {
      return ClientMessage::ConnectionRequest{readString(o, "clientId"), readString(o, "clientName"),
                                              readString(o, "pin")};
    },
};

WindowInfo readWindowInfo(const Value& value) {
  json::object(value, "window");
  WindowInfo window;
  window.windowId = readInteger(value, "windowId");
  window.app = readString(value, "app");
  window.title = readString(value, "title");
  window.iconUrl = json::readOptionalString(value, "iconUrl");
  window.frame = json::readFrame(json::require(value, "frame"));
  window.isMinimized = readBool(value, "isMinimized");
  window.isMobileMode = readBool(value, "isMobileMode");
  return window;
}

AXDeltaChange readDeltaChange(const Value& value) {
  json::object(value, "change");
  std::string op = readString(value, "op");
  if (op == "update") {
    AXDeltaChange::Update update{readString(value, "id"), {}};
    const Value& fields = json::require(value, "fields");
    json::object(fields, "value of key \"fields\"");
    for (const auto& member : fields.GetObject()) {
      update.fields.insert_or_assign(
          std::string(member.name.GetString(), member.name.GetStringLength()),
          json::readAXValue(member.value));
    }
    return AXDeltaChange{std::move(update)};
  }
  if (op == "add") {
    return AXDeltaChange{AXDeltaChange::Add{readString(value, "id"), readString(value, "parentId"),
                                            readInteger(value, "insertionIndex"),
                                            json::readNode(json::require(value, "node"))}};
  }
  if (op == "remove") return AXDeltaChange{AXDeltaChange::Remove{readString(value, "id")}};
  throw DecodingError("Unknown delta op: " + op);
}

std::map<std::string, std::string> readStringMap(const Value& value, std::string_view name) {
  json::object(value, "value of key \"" + std::string(name) + "\"");
  std::map<std::string, std::string> map;
  for (const auto& member : value.GetObject()) {
    if (!member.value.IsString()) {
      throw DecodingError("value of key \"" + std::string(name) + "\" is not a string map");
    }
    map.insert_or_assign(std::string(member.name.GetString(), member.name.GetStringLength()),
                         std::string(member.value.GetString(), member.value.GetStringLength()));
  }
  return map;
}

using ServerReader = ServerMessage::Kind (*)(const Value&);
constexpr std::array<ServerReader, std::variant_size_v<ServerMessage::Kind>> kServerReaders{
    [](const Value& o) -> ServerMessage::Kind {
      return ServerMessage::AuthResult{readBool(o, "success"), readString(o, "agentVersion"),
                                       readInteger(o, "protocolVersion")};
    },
    [](const Value& o) -> ServerMessage::Kind {
      return ServerMessage::ResumeResult{readBool(o, "success"), readInteger(o, "missedEvents")};
    },
    [](const Value& o) -> ServerMessage::Kind {
      ServerMessage::WindowList list;
      const Value* os = json::find(o, "os");
      list.os = (os != nullptr && os->IsString()) ? std::string(os->GetString(), os->GetStringLength())
                                                  : std::string(kDefaultOS);
      const Value& windows = json::require(o, "windows");
      if (!windows.IsArray()) throw DecodingError("value of key \"windows\" is not an array");
      list.windows.reserve(windows.Size());
      for (const Value& window : windows.GetArray()) list.windows.push_back(readWindowInfo(window));
      return list;
    },
    [](const Value& o) -> ServerMessage::Kind {
      return ServerMessage::AXTreeSnapshot{readInteger(o, "windowID"), readInteger(o, "seq"),
                                           readInteger(o, "timestamp"),
                                           json::readNode(json::require(o, "tree"))};
    },
    [](const Value& o) -> ServerMessage::Kind {
      ServerMessage::AXTreeDelta delta{readInteger(o, "windowID"), readInteger(o, "seq"),
                                       readInteger(o, "timestamp"), {}};
      const Value& changes = json::require(o, "changes");
      if (!changes.IsArray()) throw DecodingError("value of key \"changes\" is not an array");
      delta.changes.reserve(changes.Size());
      for (const Value& change : changes.GetArray()) delta.changes.push_back(readDeltaChange(change));
      return delta;
    },
    [](const Value& o) -> ServerMessage::Kind {
      ServerMessage::Error error;
      error.seq = readOptionalInteger(o, "seq");
      error.code = readEnum<ErrorCode>(o, "code", errorCodeFromRaw);
      error.severity = readEnum<ErrorSeverity>(o, "severity", errorSeverityFromRaw);
      error.message = readString(o, "message");
      if (const Value* context = json::find(o, "context"); context != nullptr && !context->IsNull()) {
        error.context = readStringMap(*context, "context");
      }
      error.recoverable = readBool(o, "recoverable");
      return error;
    },
    [](const Value& o) -> ServerMessage::Kind {
      return ServerMessage::SessionEnding{readString(o, "reason"), readBool(o, "reconnectAllowed")};
    },
    [](const Value& o) -> ServerMessage::Kind {
      return ServerMessage::ConnectionResponse{readString(o, "clientId"), readBool(o, "accepted"),
                                               readBool(o, "trusted")};
    },
};

template <std::size_t N>
std::size_t caseIndex(const std::array<std::string_view, N>& names, const Value& message,
                      std::string_view family) {
  std::string type = readString(message, "type");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == type) return i;
  }
  throw DecodingError("unknown " + std::string(family) + " message type: " + type);
}

}  // namespace

std::string_view ClientMessage::type() const { return kClientTypes[kind.index()]; }
std::string_view ServerMessage::type() const { return kServerTypes[kind.index()]; }
std::string_view AXDeltaChange::op() const { return kDeltaOps[kind.index()]; }

std::string encodeJSON(const ClientMessage& message) { return json::encode(message); }
std::string encodeJSON(const ServerMessage& message) { return json::encode(message); }
std::string encodeJSON(const WindowInfo& window) { return json::encode(window); }
std::string encodeJSON(const AXDeltaChange& change) { return json::encode(change); }

ClientMessage decodeClientMessage(std::string_view text) {
  return json::decode<ClientMessage>(text, [](const Value& value) {
    json::object(value, "client message");
    return ClientMessage{kClientReaders[caseIndex(kClientTypes, value, "client")](value)};
  });
}

ServerMessage decodeServerMessage(std::string_view text) {
  return json::decode<ServerMessage>(text, [](const Value& value) {
    json::object(value, "server message");
    return ServerMessage{kServerReaders[caseIndex(kServerTypes, value, "server")](value)};
  });
}

WindowInfo decodeWindowInfo(std::string_view text) {
  return json::decode<WindowInfo>(text, readWindowInfo);
}

AXDeltaChange decodeAXDeltaChange(std::string_view text) {
  return json::decode<AXDeltaChange>(text, readDeltaChange);
}

}  // namespace corvane
