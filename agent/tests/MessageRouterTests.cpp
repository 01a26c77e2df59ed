#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "CorvaneAgent/MessageRouter.h"

namespace corvane {
namespace {

// Records every call as one line of text, and admits the ids in `admitted`.
class RecordingDelegate : public MessageRouterDelegate {
 public:
  std::vector<std::string> calls;
  std::set<std::string> admitted;

  Task<void> handleAuth(std::string token, std::string clientId) override {
    record("auth " + token + " " + clientId);
    co_return;
  }
  Task<void> handleConnectionRequest(std::string clientId, std::string clientName, std::string pin,
                                     std::string connectionId) override {
    record("connectionRequest " + clientId + " " + clientName + " " + pin + " " + connectionId);
    co_return;
  }
  Task<void> handleInputAction(std::string action, std::string elementId,
                               std::optional<std::int64_t> windowId, std::string clientId) override {
    record("inputAction " + action + " " + elementId + " " +
           (windowId ? std::to_string(*windowId) : "absent") + " " + clientId);
    co_return;
  }
  Task<void> handleResumeSession(std::string token, std::int64_t lastSeq, std::string clientId) override {
    record("resumeSession " + token + " " + std::to_string(lastSeq) + " " + clientId);
    co_return;
  }
  Task<void> handleWindowFocus(std::int64_t id) override { return simple("windowFocus", id); }
  Task<void> handleWindowResize(std::int64_t id) override { return simple("windowResize", id); }
  Task<void> handleWindowRestore(std::int64_t id) override { return simple("windowRestore", id); }
  Task<void> handleKeystroke(std::int64_t keyCode, std::vector<std::string> modifiers) override {
    std::string line = "keystroke " + std::to_string(keyCode);
    for (const auto& m : modifiers) line += " " + m;
    record(line);
    co_return;
  }
  Task<void> handleTypeText(std::string text) override {
    record("typeText " + text);
    co_return;
  }
  Task<void> handleClick(std::int64_t id, double x, double y) override { return point("click", id, x, y); }
  Task<void> handleDoubleClick(std::int64_t id, double x, double y) override {
    return point("doubleClick", id, x, y);
  }
  Task<void> handleRightClick(std::int64_t id, double x, double y) override {
    return point("rightClick", id, x, y);
  }
  Task<void> handleScroll(std::int64_t id, double x, double y, double dx, double dy) override {
    record("scroll " + std::to_string(id) + " " + num(x) + " " + num(y) + " " + num(dx) + " " + num(dy));
    co_return;
  }
  Task<void> handleDrag(std::int64_t id, double sx, double sy, double ex, double ey) override {
    record("drag " + std::to_string(id) + " " + num(sx) + " " + num(sy) + " " + num(ex) + " " + num(ey));
    co_return;
  }
  Task<void> handleAck(std::int64_t lastFrameSeq, std::int64_t echoTimestamp) override {
    record("ack " + std::to_string(lastFrameSeq) + " " + std::to_string(echoTimestamp));
    co_return;
  }
  Task<void> handleStreamControl(std::string action) override {
    record("streamControl " + action);
    co_return;
  }
  Task<bool> isAdmitted(std::string clientId) override { co_return admitted.count(clientId) > 0; }

 private:
  static std::string num(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  void record(std::string line) { calls.push_back(std::move(line)); }
  Task<void> simple(const char* name, std::int64_t id) {
    record(std::string(name) + " " + std::to_string(id));
    co_return;
  }
  Task<void> point(const char* name, std::int64_t id, double x, double y) {
    record(std::string(name) + " " + std::to_string(id) + " " + num(x) + " " + num(y));
    co_return;
  }
};

// Routes `json` from `clientId` to completion and returns what went to stderr.
std::string routeOnce(RecordingDelegate& delegate, const std::string& json, const std::string& clientId) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  asio::co_spawn(io, MessageRouter::route(json, clientId, delegate), asio::detached);
  io.run();
  return testing::internal::GetCapturedStderr();
}

TEST(MessageRouter, DispatchesEveryKindOfAnAdmittedConnection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"auth","token":"1234"})", "auth 1234 conn-1"},
      {R"({"type":"connectionRequest","clientId":"relay","clientName":"Phone","pin":"1"})",
       "connectionRequest relay Phone 1 conn-1"},
      {R"({"type":"resumeSession","token":"1234","lastSeq":5})", "resumeSession 1234 5 conn-1"},
      {R"({"type":"inputAction","action":"AXPress","elementId":"ax-000001"})",
       "inputAction AXPress ax-000001 absent conn-1"},
      {R"({"type":"inputAction","action":"AXPress","elementId":"e","windowId":9})",
       "inputAction AXPress e 9 conn-1"},
      {R"({"type":"windowFocus","windowId":3})", "windowFocus 3"},
      {R"({"type":"windowResize","windowId":3})", "windowResize 3"},
      {R"({"type":"windowRestore","windowId":3})", "windowRestore 3"},
      {R"({"type":"keystroke","keyCode":36,"modifiers":["command","shift"]})", "keystroke 36 command shift"},
      {R"({"type":"typeText","text":"hi"})", "typeText hi"},
      {R"({"type":"click","windowId":7,"x":10,"y":20.5})", "click 7 10 20.5"},
      {R"({"type":"doubleClick","windowId":7,"x":1,"y":2})", "doubleClick 7 1 2"},
      {R"({"type":"rightClick","windowId":7,"x":1,"y":2})", "rightClick 7 1 2"},
      {R"({"type":"scroll","windowId":7,"x":1,"y":2,"deltaX":-3,"deltaY":4.5})", "scroll 7 1 2 -3 4.5"},
      {R"({"type":"drag","windowId":7,"startX":1,"startY":2,"endX":3,"endY":4})", "drag 7 1 2 3 4"},
      {R"({"type":"ack","lastFrameSeq":8,"echoTimestamp":1700000000000})", "ack 8 1700000000000"},
      {R"({"type":"streamControl","action":"pause"})", "streamControl pause"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    RecordingDelegate delegate;
    delegate.admitted = {"conn-1"};
    EXPECT_EQ(routeOnce(delegate, json, "conn-1"), "");
    EXPECT_EQ(delegate.calls, std::vector<std::string>{expected});
  }
}

TEST(MessageRouter, GatesRequestsOfConnectionsNotAdmitted) {
  RecordingDelegate delegate;
  EXPECT_EQ(routeOnce(delegate, R"({"type":"click","windowId":7,"x":1,"y":2})", "conn-2"), "");
  EXPECT_EQ(routeOnce(delegate, R"({"type":"ack","lastFrameSeq":1,"echoTimestamp":2})", "conn-2"), "");
  EXPECT_EQ(routeOnce(delegate, R"({"type":"heartbeat"})", "conn-2"), "");
  EXPECT_TRUE(delegate.calls.empty());

  // Admission requests pass whatever the state; once admitted, the click passes.
  routeOnce(delegate, R"({"type":"auth","token":"1234"})", "conn-2");
  delegate.admitted.insert("conn-2");
  routeOnce(delegate, R"({"type":"click","windowId":7,"x":1,"y":2})", "conn-2");
  routeOnce(delegate, R"({"type":"heartbeat"})", "conn-2");
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"auth 1234 conn-2", "click 7 1 2"}));
}

TEST(MessageRouter, LogsOneLinePerUndecodableMessage) {
  for (const std::string json : {"not json", R"({"type":"Auth","token":"1"})",
                                 R"({"type":"click","windowId":7.5,"x":1,"y":2})"}) {
    SCOPED_TRACE(json);
    RecordingDelegate delegate;
    delegate.admitted = {"conn-1"};
    std::string err = routeOnce(delegate, json, "conn-1");
    EXPECT_TRUE(err.starts_with("[MessageRouter] Failed to decode: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(delegate.calls.empty());
  }
}

}  // namespace
}  // namespace corvane
