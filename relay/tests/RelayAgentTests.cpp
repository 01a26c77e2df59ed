// The corvane-agent program in relay mode on the simulated desktop, reached
// through the relay by a scripted phone: admission, the window list, frames
// with the relay's numbering, input, a second phone admitted from scratch,
// and the agent finding the relay again after the relay restarts.

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvaneAgent/ProtocolMessages.h"
#include "RelayTestSupport.h"

namespace corvane::relay {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The agent as a child process in relay mode, with its own home and settings.
class RelayModeAgent {
 public:
  explicit RelayModeAgent(std::uint16_t relayPort) {
    fs::create_directories(dir_.path() / "config" / "corvane");
    std::ofstream(dir_.path() / "config" / "corvane" / "settings.json")
        << "{\"com.corvane.agent.connectionMode\": \"relay\", \"com.corvane.agent.relayURL\": "
           "\"ws://127.0.0.1:"
        << relayPort << "\"}\n";
    std::vector<std::string> env = {"HOME=" + dir_.path().string(),
                                    "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                    "TMPDIR=" + dir_.path().string(), "CORVANE_SIM_PROMPT_ANSWER=accept",
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {CORVANE_AGENT_BINARY, "--platform", "sim"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Not the relay's listening socket: the relay must be able to restart.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start the agent");
  }
  ~RelayModeAgent() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string log() const { return readFile(dir_.path() / "stderr"); }
  std::string panel() const { return readFile(dir_.path() / "stdout"); }
  // The value after `label` on a line of `text`, or "".
  static std::string after(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  std::string deviceId() const { return after(log(), "[SessionManager] Device ID: "); }
  std::string pin() const { return after(panel(), "PIN:        ").substr(0, 4); }
  std::size_t relayLinks() const { return count(log(), "[RelayClient] Connected to"); }

 private:
  testing_support::TempDir dir_{"corvane-relay-agent"};
  pid_t pid_ = 0;
};

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// A phone on the relay that keeps what it receives.
class Phone {
 public:
  Phone(std::uint16_t port, const std::string& deviceId) : peer_(port, "/client?deviceId=" + deviceId) {}

  void send(const ClientMessage& message) { peer_.sendText(encodeJSON(message)); }

  bool readUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto message = peer_.read(left);
      if (!message) return false;
      if (!message->text) {
        frames.push_back(message->data);
        continue;
      }
      texts.push_back(message->data);
      try {
        messages.push_back(decodeServerMessage(message->data));
      } catch (const DecodingError&) {
        ADD_FAILURE() << "undecodable message: " << message->data;
      }
    }
    return true;
  }

  template <typename Kind>
  std::vector<Kind> all() const {
    std::vector<Kind> out;
    for (const ServerMessage& m : messages) {
      if (auto* kind = std::get_if<Kind>(&m.kind)) out.push_back(*kind);
    }
    return out;
  }

  // Asks to be admitted with the PIN and waits for the desktop to stream.
  bool join(const std::string& pin) {
    send({ClientMessage::ConnectionRequest{"relay-phone", "Relay Phone", pin}});
    return readUntil([&] { return !all<ServerMessage::WindowList>().empty() && !frames.empty(); });
  }

  ScriptedPeer& peer() { return peer_; }

  std::vector<std::string> texts;
  std::vector<ServerMessage> messages;
  std::vector<std::string> frames;

 private:
  ScriptedPeer peer_;
};

const AXNode* findNode(const AXNode& node, const std::function<bool(const AXNode&)>& match) {
  if (match(node)) return &node;
  for (const AXNode& child : node.children) {
    if (const AXNode* found = findNode(child, match)) return found;
  }
  return nullptr;
}

TEST(RelayWithAgent, PhonesOperateTheDesktopThroughTheRelayEachAdmittedAnew) {
  auto relay = std::make_unique<InProcessRelay>();
  const std::uint16_t port = relay->port();
  RelayModeAgent agent(port);
  ASSERT_TRUE(eventually([&] { return relay->stats().agents == 1 && !agent.deviceId().empty(); }, 60s))
      << agent.log();
  const std::string deviceId = agent.deviceId();
  ASSERT_TRUE(eventually([&] { return agent.pin().size() == 4; })) << agent.panel();
  const std::string pin = agent.pin();

  {
    Phone phone(port, deviceId);
    ASSERT_TRUE(phone.join(pin)) << agent.log();
    auto responses = phone.all<ServerMessage::ConnectionResponse>();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].accepted);
    const std::vector<WindowInfo> windows = phone.all<ServerMessage::WindowList>()[0].windows;
    std::vector<std::string> apps;
    for (const WindowInfo& window : windows) apps.push_back(window.app);
    EXPECT_EQ(apps, (std::vector<std::string>{"Notes", "Counter", "Clock"}));

    // Frames carry the relay link's own numbering, from 1.
    ASSERT_TRUE(phone.readUntil([&] { return phone.frames.size() >= 3; })) << agent.log();
    for (std::size_t i = 0; i < phone.frames.size(); ++i) {
      const std::string& frame = phone.frames[i];
      ASSERT_GT(frame.size(), 26u);
      EXPECT_EQ(be32(frame, 4), i + 1) << "relay frame sequence";
      EXPECT_EQ(std::uint8_t(frame[24]), 0xFF);
      EXPECT_EQ(std::uint8_t(frame[25]), 0xD8);
    }

    // Press the Counter's button through the relay.
    const std::int64_t counter = windows.at(1).windowId;
    phone.send({ClientMessage::WindowFocus{counter}});
    std::optional<AXNode> button;
    ASSERT_TRUE(phone.readUntil([&] {
      for (const auto& snapshot : phone.all<ServerMessage::AXTreeSnapshot>()) {
        if (snapshot.windowID != counter) continue;
        if (auto* found = findNode(snapshot.tree, [](const AXNode& n) {
              return n.title == std::optional<std::string>("Increment");
            })) {
          button = *found;
          return true;
        }
      }
      return false;
    })) << agent.log();
    const std::size_t textsBeforePress = phone.texts.size();
    phone.send({ClientMessage::InputAction{"AXPress", button->id, counter}});
    EXPECT_TRUE(phone.readUntil([&] {
      return std::any_of(phone.texts.begin(), phone.texts.end(),
                         [](const std::string& t) { return t.find("Count: 1") != std::string::npos; });
    })) << agent.log() << "\nafter the press:\n"
        << [&] {
             std::string out;
             for (std::size_t i = textsBeforePress; i < phone.texts.size(); ++i) out += phone.texts[i].substr(0, 300) + "\n";
             return out;
           }();
    phone.peer().close();
  }

  // The first phone left: the agent's link ended with it, and the agent is
  // back on a fresh link that nobody has been admitted on.
  ASSERT_TRUE(eventually([&] { return agent.relayLinks() == 2 && relay->stats().agents == 1; }, 30s))
      << agent.log();
  {
    Phone intruder(port, deviceId);
    EXPECT_FALSE(intruder.readUntil([&] { return !intruder.texts.empty() || !intruder.frames.empty(); }, 3s))
        << "a phone that has not been admitted receives nothing";
  }
  ASSERT_TRUE(eventually([&] { return agent.relayLinks() == 3 && relay->stats().agents == 1; }, 30s))
      << agent.log();
  {
    Phone second(port, deviceId);
    second.send({ClientMessage::ConnectionRequest{"relay-phone", "Relay Phone", "0000" == pin ? "1111" : "0000"}});
    ASSERT_TRUE(second.readUntil([&] { return !second.all<ServerMessage::ConnectionResponse>().empty(); }));
    EXPECT_FALSE(second.all<ServerMessage::ConnectionResponse>()[0].accepted) << "a wrong PIN is still wrong";
    EXPECT_TRUE(second.frames.empty());
  }

  // The relay restarts on the same port; the agent finds it by itself.
  relay.reset();
  relay = std::make_unique<InProcessRelay>(RelayServerOptions{}, port);
  ASSERT_TRUE(eventually([&] { return relay->stats().agents == 1; }, 60s)) << agent.log();
  Phone third(port, deviceId);
  EXPECT_TRUE(third.join(pin)) << agent.log();
  EXPECT_EQ(agent.log().find(pin + "\n"), std::string::npos) << "the PIN is never logged";
}

}  // namespace
}  // namespace corvane::relay
