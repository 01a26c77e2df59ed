// The corvane-agent program from the outside, on the simulated desktop: a
// phone-like client fetches the PIN from the loopback-only auto-token, joins
// over wss, receives the window list, frames and accessibility trees, presses
// a button, and the program ends cleanly on SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "CorvaneAgent/ProtocolMessages.h"

extern char** environ;

#include "../VirtualDesktop.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

int freePort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The agent as a child process with its own home, settings and port.
class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // after the usual ones
    std::vector<std::string> environment;  // NAME=value, besides the usual ones
    int port = 0;                          // a free one when 0
  };

  AgentProcess() : AgentProcess(Options{}) {}
  explicit AgentProcess(Options options) {
    std::string pattern = (fs::temp_directory_path() / "corvane-agent-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    port_ = options.port ? options.port : freePort();
    fs::create_directories(dir_ / "config" / "corvane");
    std::ofstream(dir_ / "config" / "corvane" / "settings.json")
        << "{\"com.corvane.agent.serverPort\": " << port_ << "}\n";
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>Corvane</title>\n";

    std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "TMPDIR=" + dir_.string(), "CORVANE_SIM_PROMPT_ANSWER=accept",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    std::vector<std::string> args = {CORVANE_AGENT_BINARY, "--platform", "sim", "--pwa-path",
                                     (dir_ / "web").string()};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start the agent");
  }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  int port() const { return port_; }
  std::string log() const { return readFile(dir_ / "stderr"); }
  std::string panel() const { return readFile(dir_ / "stdout"); }

  // Sends SIGTERM and returns the exit status, or -1 when the process is
  // still running after `limit`.
  int terminate(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

using Tls = beast::ssl_stream<beast::tcp_stream>;

class Phone {
 public:
  Phone() : context_(ssl::context::tls_client) { context_.set_verify_mode(ssl::verify_none); }

  std::string get(int port, const std::string& target) {
    Tls stream(io_, context_);
    beast::get_lowest_layer(stream).expires_after(10s);
    beast::get_lowest_layer(stream).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result_int() == 200 ? response.body() : "";
  }

  void open(int port) {
    ws_ = std::make_unique<websocket::stream<Tls>>(io_, context_);
    auto& tcpStream = beast::get_lowest_layer(*ws_);
    tcpStream.expires_after(10s);
    tcpStream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_->next_layer().handshake(ssl::stream_base::client);
    ws_->handshake("localhost:" + std::to_string(port), "/");
    ws_->read_message_max(64 << 20);
  }

  void send(const ClientMessage& message) {
    beast::get_lowest_layer(*ws_).expires_after(10s);
    ws_->text(true);
    ws_->write(boost::asio::buffer(encodeJSON(message)));
  }

  // Reads until `done` says so; false when nothing more arrives in time.
  bool readUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      beast::get_lowest_layer(*ws_).expires_at(deadline);
      beast::flat_buffer buffer;
      beast::error_code error;
      ws_->read(buffer, error);
      if (error) return false;
      std::string data = beast::buffers_to_string(buffer.data());
      if (ws_->got_text()) {
        texts.push_back(data);
        try {
          messages.push_back(decodeServerMessage(data));
        } catch (const DecodingError&) {
          ADD_FAILURE() << "undecodable message: " << data;
        }
      } else {
        frames.push_back(data);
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

  std::vector<std::string> texts;
  std::vector<ServerMessage> messages;
  std::vector<std::string> frames;

 private:
  boost::asio::io_context io_;
  ssl::context context_;
  std::unique_ptr<websocket::stream<Tls>> ws_;
};

const AXNode* findNode(const AXNode& node, const std::function<bool(const AXNode&)>& match) {
  if (match(node)) return &node;
  for (const AXNode& child : node.children) {
    if (const AXNode* found = findNode(child, match)) return found;
  }
  return nullptr;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

TEST(AgentProcess, APhoneJoinsSeesTheDesktopAndOperatesIt) {
  AgentProcess agent;
  Phone phone;
  ASSERT_TRUE(eventually([&] { return agent.log().find("[SessionManager] Device ID: ") != std::string::npos; },
                         60s))
      << agent.log();

  // The PIN: from the loopback-only auto-token, and on the panel.
  std::string pin = phone.get(agent.port(), "/auto-token");
  ASSERT_EQ(pin.size(), 4u) << agent.log();
  EXPECT_NE(agent.panel().find("PIN:        " + pin), std::string::npos);
  EXPECT_EQ(agent.log().find(pin + "\n"), std::string::npos) << "the PIN must never be logged";
  EXPECT_NE(phone.get(agent.port(), "/").find("<title>Corvane</title>"), std::string::npos);

  phone.open(agent.port());
  phone.send({ClientMessage::ConnectionRequest{"e2e-phone", "Test Phone", pin}});
  ASSERT_TRUE(phone.readUntil([&] {
    return !phone.all<ServerMessage::WindowList>().empty() &&
           !phone.all<ServerMessage::AXTreeSnapshot>().empty() && !phone.frames.empty();
  })) << agent.log();

  auto responses = phone.all<ServerMessage::ConnectionResponse>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0], (ServerMessage::ConnectionResponse{"e2e-phone", true, false}));

  const std::vector<WindowInfo> windows = phone.all<ServerMessage::WindowList>()[0].windows;
  std::vector<std::string> apps;
  for (const WindowInfo& window : windows) apps.push_back(window.app);
  EXPECT_EQ(apps, (std::vector<std::string>{"Notes", "Counter", "Clock"}));

  const std::string& frame = phone.frames[0];
  ASSERT_GT(frame.size(), 26u);
  EXPECT_EQ(std::uint8_t(frame[24]), 0xFF);
  EXPECT_EQ(std::uint8_t(frame[25]), 0xD8) << "a JPEG follows the 24-byte header";
  EXPECT_EQ(be32(frame, 4), 1u) << "the first frame carries sequence 1";

  // Work in the Counter window: focus it, find its button, press it.
  const std::int64_t counter = windows.at(1).windowId;
  phone.send({ClientMessage::WindowFocus{counter}});
  const AXNode* button = nullptr;
  ASSERT_TRUE(phone.readUntil([&] {
    for (const auto& snapshot : phone.all<ServerMessage::AXTreeSnapshot>()) {
      if (snapshot.windowID != counter) continue;
      static AXNode tree;
      tree = snapshot.tree;
      button = findNode(tree, [](const AXNode& n) { return n.title == std::optional<std::string>("Increment"); });
      if (button) return true;
    }
    return false;
  })) << agent.log();

  // A tap in the middle of the button, in pixels of the window's image.
  const double scale = 2.0;
  phone.send({ClientMessage::Click{counter, (button->frame.x + button->frame.width / 2) * scale,
                                   (button->frame.y + button->frame.height / 2) * scale}});
  EXPECT_TRUE(phone.readUntil([&] {
    return !phone.texts.empty() && phone.texts.back().find("Count: 1") != std::string::npos;
  })) << "the press reaches the desktop and comes back as a tree change";

  // Then through the accessibility view's button.
  phone.send({ClientMessage::InputAction{"AXPress", button->id, counter}});
  EXPECT_TRUE(phone.readUntil([&] { return phone.texts.back().find("Count: 2") != std::string::npos; }))
      << agent.log();

  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

TEST(AgentProcess, ABusyPortIsLoggedAndThePanelStaysUp) {
  boost::asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  AgentProcess agent(AgentProcess::Options{{}, {}, holder.local_endpoint().port()});
  ASSERT_TRUE(eventually([&] { return agent.log().find("[App] Failed to start: ") != std::string::npos; }, 60s))
      << agent.log();
  EXPECT_NE(agent.panel().find("Device ID:  "), std::string::npos) << agent.panel();
  EXPECT_NE(agent.panel().find("PIN:        "), std::string::npos);
  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

TEST(AgentProcess, TheTrayPanelOpensOnADesktopWithoutATrayHost) {
  testing_support::VirtualDesktop desktop;
  AgentProcess agent(AgentProcess::Options{
      {"--ui", "gtk"},
      {"DISPLAY=" + desktop.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")}});
  ASSERT_TRUE(eventually([&] { return desktop.windowViewable("Corvane"); }, 60s)) << agent.log();
  // The panel is the window; standard output stays empty.
  EXPECT_EQ(agent.panel(), "");
  EXPECT_EQ(agent.terminate(2000ms), 0) << agent.log();
}

}  // namespace
}  // namespace corvane
