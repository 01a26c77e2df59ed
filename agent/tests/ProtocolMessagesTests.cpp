#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "CorvaneAgent/ProtocolMessages.h"

namespace corvane {
namespace {

AXNode leaf(std::string id) {
  AXNode node;
  node.id = std::move(id);
  node.role = "AXButton";
  node.frame = {1.5, 2, 30, 40};
  return node;
}

AXNode sampleTree() {
  AXNode root = leaf("ax-000001");
  root.role = "AXWindow";
  root.subrole = "AXStandardWindow";
  root.title = "";
  root.value = AXValue::string("Notes");
  root.description = "main";
  root.enabled = true;
  root.focused = true;
  root.actions = {"AXRaise", "AXPress"};
  AXNode child = leaf("ax-00beef");
  child.value = AXValue::number(0.1);
  AXNode cut = leaf("ax-abcdef");
  cut.truncated = true;
  cut.value = AXValue::boolean(false);
  root.children = {child, cut};
  root.childCount = 2;
  return root;
}

// ---- client messages ----------------------------------------------------------

TEST(ClientMessageDecoding, AcceptsEveryCaseAndRoundTrips) {
  const std::vector<std::pair<std::string, ClientMessage>> cases = {
      {R"({"type":"auth","token":"1234","pin":"ignored"})", {ClientMessage::Auth{"1234"}}},
      {R"({"type":"inputAction","action":"AXPress","elementId":"ax-000001","windowId":7})",
       {ClientMessage::InputAction{"AXPress", "ax-000001", 7}}},
      {R"({"type":"inputAction","action":"AXPress","elementId":"e","windowId":null})",
       {ClientMessage::InputAction{"AXPress", "e", std::nullopt}}},
      {R"({"type":"inputAction","action":"AXPress","elementId":"e"})",
       {ClientMessage::InputAction{"AXPress", "e", std::nullopt}}},
      {R"({"type":"resumeSession","token":"1234","lastSeq":41})",
       {ClientMessage::ResumeSession{"1234", 41}}},
      {R"({"type":"windowFocus","windowId":3})", {ClientMessage::WindowFocus{3}}},
      {R"({"type":"windowResize","windowId":3.0})", {ClientMessage::WindowResize{3}}},
      {R"({"type":"windowRestore","windowId":-4})", {ClientMessage::WindowRestore{-4}}},
      {R"({"type":"keystroke","keyCode":36,"modifiers":["command","shift"]})",
       {ClientMessage::Keystroke{36, {"command", "shift"}}}},
      {R"({"type":"typeText","text":"h\u00e9llo \"\\/"})", {ClientMessage::TypeText{"h\xc3\xa9llo \"\\/"}}},
      {R"({"type":"click","windowId":7,"x":10,"y":2.5})", {ClientMessage::Click{7, 10.0, 2.5}}},
      {R"({"type":"doubleClick","windowId":7,"x":1e2,"y":-0.5})",
       {ClientMessage::DoubleClick{7, 100.0, -0.5}}},
      {R"({"type":"rightClick","windowId":7,"x":0,"y":0})", {ClientMessage::RightClick{7, 0, 0}}},
      {R"({"type":"scroll","windowId":1,"x":1,"y":2,"deltaX":-3.25,"deltaY":4})",
       {ClientMessage::Scroll{1, 1, 2, -3.25, 4}}},
      {R"({"type":"drag","windowId":1,"startX":1,"startY":2,"endX":3,"endY":4})",
       {ClientMessage::Drag{1, 1, 2, 3, 4}}},
      {R"({"type":"ack","lastFrameSeq":9,"echoTimestamp":-9223372036854775808})",
       {ClientMessage::Ack{9, std::numeric_limits<std::int64_t>::min()}}},
      {R"({"type":"streamControl","action":"pause"})", {ClientMessage::StreamControl{"pause"}}},
      {R"({"type":"heartbeat","extra":[1,2,{}]})", {ClientMessage::Heartbeat{}}},
      {R"({"pin":"0000","clientName":"Phone","clientId":"dev-1","type":"connectionRequest"})",
       {ClientMessage::ConnectionRequest{"dev-1", "Phone", "0000"}}},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    ClientMessage decoded = decodeClientMessage(json);
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(decodeClientMessage(encodeJSON(decoded)), expected);
  }
}

TEST(ClientMessageDecoding, RejectsMalformedMessagesAsAWhole) {
  const std::vector<std::string> cases = {
      "",
      "not json",
      "[]",
      R"("auth")",
      R"({"token":"1234"})",
      R"({"type":7})",
      R"({"type":"Auth","token":"1234"})",
      R"({"type":"type_text","text":"x"})",
      R"({"type":"auth","token":1234})",
      R"({"type":"auth","token":null})",
      R"({"type":"connectionRequest","clientId":"a","clientName":"b"})",
      R"({"type":"click","windowId":7.5,"x":1,"y":1})",
      R"({"type":"click","windowId":"7","x":1,"y":1})",
      R"({"type":"click","windowId":1e30,"x":1,"y":1})",
      R"({"type":"click","windowId":9223372036854775808,"x":1,"y":1})",
      R"({"type":"click","windowId":7,"x":"1","y":1})",
      R"({"type":"click","windowId":7,"x":true,"y":1})",
      R"({"type":"keystroke","keyCode":36,"modifiers":["command",1]})",
      R"({"type":"keystroke","keyCode":36,"modifiers":"command"})",
      R"({"type":"inputAction","action":"AXPress","elementId":"e","windowId":"7"})",
      "{\"type\":\"typeText\",\"text\":\"\xff\"}",
      R"({"type":"auth","token":"1234"} trailing)",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeClientMessage(json), DecodingError);
  }
}

TEST(ClientMessageEncoding, WritesTypeFirstAndLeavesAbsentWindowIdOut) {
  EXPECT_EQ(encodeJSON(ClientMessage{ClientMessage::Heartbeat{}}), R"({"type":"heartbeat"})");
  EXPECT_EQ(encodeJSON(ClientMessage{ClientMessage::InputAction{"AXPress", "ax-1", std::nullopt}}),
            R"({"type":"inputAction","action":"AXPress","elementId":"ax-1"})");
  EXPECT_EQ(encodeJSON(ClientMessage{ClientMessage::Drag{1, 0.5, 2, 3, 4}}),
            R"({"type":"drag","windowId":1,"startX":0.5,"startY":2,"endX":3,"endY":4})");
}

// ---- server messages ----------------------------------------------------------

TEST(ServerMessageEncoding, WritesKeysInDeclarationOrder) {
  WindowInfo window{42, "Notes", "Untitled", "/icons/org.notes.png", {0, 25, 800, 600.5}, false, true};
  const std::vector<std::pair<ServerMessage, std::string>> cases = {
      {{ServerMessage::AuthResult{true, std::string(kAgentVersion), kProtocolVersion}},
       R"({"type":"authResult","success":true,"agentVersion":"2.0.0","protocolVersion":2})"},
      {{ServerMessage::ResumeResult{false, 0}},
       R"({"type":"resumeResult","success":false,"missedEvents":0})"},
      {{ServerMessage::WindowList{"macos", {window}}},
       R"({"type":"windowList","os":"macos","windows":[{"windowId":42,"app":"Notes","title":"Untitled","iconUrl":"/icons/org.notes.png","frame":{"x":0,"y":25,"width":800,"height":600.5},"isMinimized":false,"isMobileMode":true}]})"},
      {{ServerMessage::AXTreeSnapshot{5, 0, 1700000000123, leaf("ax-000002")}},
       R"({"type":"axTreeSnapshot","windowID":5,"seq":0,"timestamp":1700000000123,"tree":{"id":"ax-000002","role":"AXButton","enabled":false,"focused":false,"frame":{"x":1.5,"y":2,"width":30,"height":40},"actions":[],"children":[],"childCount":0,"truncated":false}})"},
      {{ServerMessage::AXTreeDelta{5, 0, 1, {AXDeltaChange{AXDeltaChange::Remove{"ax-000003"}}}}},
       R"({"type":"axTreeDelta","windowID":5,"seq":0,"timestamp":1,"changes":[{"op":"remove","id":"ax-000003"}]})"},
      {{ServerMessage::Error{std::nullopt, ErrorCode::axElementStale, ErrorSeverity::warning,
                             "Action failed: x", std::nullopt, true}},
       R"({"type":"error","code":"AX_ELEMENT_STALE","severity":"warning","message":"Action failed: x","recoverable":true})"},
      {{ServerMessage::Error{3, ErrorCode::displayLost, ErrorSeverity::critical, "gone",
                             std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, false}},
       R"({"type":"error","seq":3,"code":"DISPLAY_LOST","severity":"critical","message":"gone","context":{"a":"1","b":"2"},"recoverable":false})"},
      {{ServerMessage::SessionEnding{"bye", true}},
       R"({"type":"sessionEnding","reason":"bye","reconnectAllowed":true})"},
      {{ServerMessage::ConnectionResponse{"dev-1", true, false}},
       R"({"type":"connectionResponse","clientId":"dev-1","accepted":true,"trusted":false})"},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(encodeJSON(message), expected);
    EXPECT_EQ(decodeServerMessage(expected), message);
  }
}

TEST(ServerMessageEncoding, FailsOnNonFiniteFloats) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    AXNode tree = sampleTree();
    tree.children[0].frame.width = bad;
    EXPECT_THROW(encodeJSON(ServerMessage{ServerMessage::AXTreeSnapshot{1, 0, 0, tree}}), EncodingError);
    AXDeltaChange update{AXDeltaChange::Update{"ax-000001", {{"value", AXValue::number(bad)}}}};
    EXPECT_THROW(encodeJSON(ServerMessage{ServerMessage::AXTreeDelta{1, 0, 0, {update}}}), EncodingError);
    EXPECT_THROW(encodeJSON(ClientMessage{ClientMessage::Click{1, bad, 0}}), EncodingError);
  }
}

TEST(ServerMessageEncoding, FloatsUseTheShortestTextThatReadsBackExactly) {
  const std::vector<std::pair<double, std::string>> cases = {
      {10.0, "10"},    {0.1, "0.1"},     {-0.5, "-0.5"},  {1e300, "1e+300"},
      {5e-324, "5e-324"}, {123456789.125, "123456789.125"}, {1.0 / 3, "0.3333333333333333"},
      // -0 would read back as the integer 0.
      {-0.0, "0"},
      // Integers below 2^53, and multiples of 1/1024 below 1e5, have a path
      // of their own; around its edges.
      {100000.0, "100000"}, {1e15, "1000000000000000"}, {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"}, {0.0009765625, "0.0009765625"},
      {-99999.9990234375, "-99999.9990234375"}, {100000.0009765625, "100000.0009765625"},
      {1440.75, "1440.75"}, {-0.5 / 1024, "-0.00048828125"}, {0.1 + 1.0 / 1024, "0.1009765625"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    std::string json = encodeJSON(ClientMessage{ClientMessage::Click{1, value, 0}});
    EXPECT_EQ(json, R"({"type":"click","windowId":1,"x":)" + text + R"(,"y":0})");
    auto decoded = std::get<ClientMessage::Click>(decodeClientMessage(json).kind);
    EXPECT_EQ(decoded.x, value);
  }
}

TEST(ClientMessageDecoding, NumbersReadAsTheNearestDouble) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0e-241", 0.0},
      {"0e300", 0.0},
      {"0.000000000000000000000000", 0.0},
      {"-0.0000000000000000000000000000e-100", -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000001", 1e-61},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      // Exactly halfway between 1 and the next double: ties to even. One more
      // digit breaks the tie.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1E2", 100.0},
      {"4.9e-324", 5e-324},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto click = std::get<ClientMessage::Click>(
        decodeClientMessage(R"({"type":"click","windowId":1,"x":)" + text + R"(,"y":0})").kind);
    EXPECT_EQ(click.x, expected);
    EXPECT_EQ(std::signbit(click.x), std::signbit(expected));
  }
  EXPECT_EQ(std::get<ClientMessage::Ack>(
                decodeClientMessage(
                    R"({"type":"ack","lastFrameSeq":9223372036854775807,"echoTimestamp":-9007199254740993})")
                    .kind),
            (ClientMessage::Ack{std::numeric_limits<std::int64_t>::max(), -9007199254740993}));

  // Out of a double's range, either way, and where the reader stopped.
  const std::vector<std::pair<std::string, std::string>> outOfRange = {
      {"1e-400", "number out of range of a double at offset 33"},
      {"-2e-324", "number out of range of a double at offset 33"},
      {"1e400", "at offset 33"},
      {"1" + std::string(310, '0'), "at offset 33"},
  };
  for (const auto& [text, error] : outOfRange) {
    SCOPED_TRACE(text);
    try {
      decodeClientMessage(R"({"type":"click","windowId":1,"x":)" + text + R"(,"y":0})");
      FAIL() << "a number out of range must not decode";
    } catch (const DecodingError& e) {
      EXPECT_TRUE(std::string_view(e.what()).ends_with(error)) << e.what();
    }
  }
}

TEST(ClientMessageDecoding, RefusesLoneSurrogateEscapesInStringsAndKeys) {
  const std::vector<std::string> refused = {
      R"({"type":"typeText","text":"\udc00"})",
      R"({"type":"typeText","text":"ok \uDFFF then more"})",
      R"({"type":"typeText","text":"\ud83d\ude00\udc00"})",
      R"({"type":"heartbeat","\udc00":1})",
      R"({"type":"heartbeat","extra":{"a\udcffb":null}})",
      R"({"type":"keystroke","keyCode":1,"modifiers":["\udc80"]})",
  };
  for (const std::string& json : refused) {
    SCOPED_TRACE(json);
    try {
      decodeClientMessage(json);
      FAIL() << "a lone surrogate must not decode";
    } catch (const DecodingError& error) {
      EXPECT_NE(std::string_view(error.what()).find("invalid UTF-16 surrogate escape in string"),
                std::string_view::npos)
          << error.what();
    }
  }
  // A lone high surrogate is refused by the reader itself.
  EXPECT_THROW(decodeClientMessage(R"({"type":"typeText","text":"\ud800"})"), DecodingError);

  // Just either side of the surrogate range, and a proper pair.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {R"(\ud7ff)", "\xed\x9f\xbf"},
      {R"(\ue000)", "\xee\x80\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
  };
  for (const auto& [escaped, bytes] : accepted) {
    SCOPED_TRACE(escaped);
    std::string json = R"({"type":"typeText","text":")" + escaped + R"("})";
    ClientMessage decoded = decodeClientMessage(json);
    EXPECT_EQ(decoded, (ClientMessage{ClientMessage::TypeText{bytes}}));
    EXPECT_EQ(decodeClientMessage(encodeJSON(decoded)), decoded);
  }
}


TEST(ServerMessageDecoding, AppliesTheLenientRules) {
  auto list = std::get<ServerMessage::WindowList>(
      decodeServerMessage(R"({"type":"windowList","windows":[]})").kind);
  EXPECT_EQ(list.os, "macos");
  list = std::get<ServerMessage::WindowList>(
      decodeServerMessage(R"({"type":"windowList","os":7,"windows":[]})").kind);
  EXPECT_EQ(list.os, "macos");

  auto error = std::get<ServerMessage::Error>(
      decodeServerMessage(R"({"type":"error","seq":null,"context":null,"code":"INTERNAL_ERROR","severity":"info","message":"m","recoverable":false})")
          .kind);
  EXPECT_FALSE(error.seq);
  EXPECT_FALSE(error.context);
}

TEST(ServerMessageDecoding, RejectsBadVocabularyAndShapes) {
  const std::vector<std::string> cases = {
      R"({"type":"error","code":"ax_element_stale","severity":"warning","message":"m","recoverable":true})",
      R"({"type":"error","code":"AX_ELEMENT_STALE ","severity":"warning","message":"m","recoverable":true})",
      R"({"type":"error","code":"AX_ELEMENT_STALE","severity":"Warning","message":"m","recoverable":true})",
      R"({"type":"error","code":"AX_ELEMENT_STALE","severity":1,"message":"m","recoverable":true})",
      R"({"type":"error","code":"AX_ELEMENT_STALE","severity":"info","message":"m","context":{"a":1},"recoverable":true})",
      R"({"type":"authResult","success":1,"agentVersion":"2.0.0","protocolVersion":2})",
      R"({"type":"windowList","os":"macos","windows":[{"windowId":1,"app":"a","title":"t","frame":{"x":0,"y":0,"width":1},"isMinimized":false,"isMobileMode":false}]})",
      R"({"type":"axTreeDelta","windowID":1,"seq":0,"timestamp":0,"changes":[{"op":"move","id":"x"}]})",
      R"({"type":"authresult","success":true,"agentVersion":"2.0.0","protocolVersion":2})",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeServerMessage(json), DecodingError);
  }
}

// ---- records --------------------------------------------------------------------

TEST(WindowInfo, EqualityIgnoresAppIconAndFrame) {
  WindowInfo a{1, "Notes", "Doc", "/icons/a.png", {0, 0, 10, 10}, false, false};
  WindowInfo moved = a;
  moved.frame = {5, 5, 20, 20};
  moved.iconUrl.reset();
  moved.app = "Other";
  EXPECT_EQ(a, moved);
  WindowInfo mobile = a;
  mobile.isMobileMode = true;
  EXPECT_NE(a, mobile);
  WindowInfo retitled = a;
  retitled.title = "Doc 2";
  EXPECT_NE(std::vector<WindowInfo>{a}, std::vector<WindowInfo>{retitled});
  EXPECT_NE(std::vector<WindowInfo>{a}, (std::vector<WindowInfo>{a, a}));

  WindowInfo decoded = decodeWindowInfo(
      R"({"windowId":1,"app":"Notes","title":"Doc","iconUrl":null,"frame":{"x":0,"y":0,"width":10,"height":10},"isMinimized":false,"isMobileMode":false})");
  EXPECT_FALSE(decoded.iconUrl);
  EXPECT_EQ(encodeJSON(decoded).find("iconUrl"), std::string::npos);
}

TEST(AXDeltaChange, RoundTripsEachOpAndNamesAnUnknownOne) {
  AXDeltaChange update{AXDeltaChange::Update{
      "ax-000001", {{"title", AXValue::string("x")}, {"enabled", AXValue::boolean(true)}}}};
  AXDeltaChange add{AXDeltaChange::Add{"ax-000002", "ax-000001", 3, sampleTree()}};
  AXDeltaChange remove{AXDeltaChange::Remove{"ax-000003"}};
  for (const AXDeltaChange& change : {update, add, remove}) {
    EXPECT_EQ(decodeAXDeltaChange(encodeJSON(change)), change);
  }
  EXPECT_TRUE(encodeJSON(add).starts_with(
      R"({"op":"add","id":"ax-000002","parentId":"ax-000001","insertionIndex":3,"node":{"id":"ax-000001",)"));

  try {
    decodeAXDeltaChange(R"({"op":"move","id":"ax-000001"})");
    FAIL() << "an unknown op must not decode";
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(), "Unknown delta op: move");
  }
  EXPECT_THROW(decodeAXDeltaChange(R"({"op":"update","id":"a","fields":{"value":[1]}})"), DecodingError);
  EXPECT_THROW(decodeAXDeltaChange(R"({"op":"add","id":"a","parentId":"b","node":{}})"), DecodingError);
}

// ---- error vocabulary -------------------------------------------------------------

TEST(ErrorCodes, EveryCaseRoundTripsThroughItsRawString) {
  const std::vector<std::pair<ErrorCode, std::string_view>> codes = {
      {ErrorCode::axElementStale, "AX_ELEMENT_STALE"},
      {ErrorCode::axActionFailed, "AX_ACTION_FAILED"},
      {ErrorCode::axPermissionRevoked, "AX_PERMISSION_REVOKED"},
      {ErrorCode::capturePermissionRevoked, "CAPTURE_PERMISSION_REVOKED"},
      {ErrorCode::windowNotFound, "WINDOW_NOT_FOUND"},
      {ErrorCode::inputInjectionFailed, "INPUT_INJECTION_FAILED"},
      {ErrorCode::sessionTimeout, "SESSION_TIMEOUT"},
      {ErrorCode::internalError, "INTERNAL_ERROR"},
      {ErrorCode::displayLost, "DISPLAY_LOST"},
      {ErrorCode::clipboardTooLarge, "CLIPBOARD_TOO_LARGE"},
  };
  for (const auto& [code, raw] : codes) {
    EXPECT_EQ(rawValue(code), raw);
    EXPECT_EQ(errorCodeFromRaw(raw), code);
  }
  for (auto severity : {ErrorSeverity::info, ErrorSeverity::warning, ErrorSeverity::error,
                        ErrorSeverity::critical}) {
    EXPECT_EQ(errorSeverityFromRaw(rawValue(severity)), severity);
  }
  EXPECT_EQ(rawValue(ErrorSeverity::warning), "warning");
  EXPECT_FALSE(errorCodeFromRaw("ax_element_stale"));
  EXPECT_FALSE(errorSeverityFromRaw("Warning"));
}

}  // namespace
}  // namespace corvane
