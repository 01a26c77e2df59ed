#pragma once

// The corvane-agent program as a child process with a home, settings and port
// of its own, and a phone-like client that talks to it over wss on 127.0.0.1.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace corvane::testing_support {

namespace agent_process_detail {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline int freePort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) until `condition` holds; returns whether it does.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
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
    std::string platform = "sim";
    std::map<std::string, std::string> trustedDevices;  // device id -> name, stored before the start
  };

  AgentProcess() : AgentProcess(Options{}) {}
  explicit AgentProcess(Options options) {
    std::string pattern = (fs::temp_directory_path() / "corvane-agent-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make the agent's directory");
    dir_ = pattern;
    port_ = options.port ? options.port : freePort();
    fs::create_directories(dir_ / "config" / "corvane");
    {
      // Device ids and names of the tests need no JSON escaping.
      std::ofstream settings(dir_ / "config" / "corvane" / "settings.json");
      settings << "{\"com.corvane.agent.serverPort\": " << port_;
      if (!options.trustedDevices.empty()) {
        settings << ", \"com.corvane.agent.trustedDevices\": {";
        const char* separator = "";
        for (const auto& [id, name] : options.trustedDevices) {
          settings << separator << "\"" << id << "\": \"" << name << "\"";
          separator = ", ";
        }
        settings << "}";
      }
      settings << "}\n";
    }
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>Corvane</title>\n";

    std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "TMPDIR=" + dir_.string(), "CORVANE_SIM_PROMPT_ANSWER=accept",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    std::vector<std::string> args = {CORVANE_AGENT_BINARY, "--platform", options.platform, "--pwa-path",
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
    if (error != 0) {
      fs::remove_all(dir_);
      throw std::runtime_error("cannot start the agent");
    }
  }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return readFile(dir_ / "stderr"); }
  std::string panel() const { return readFile(dir_ / "stdout"); }

  // Whether the agent has come up far enough to serve.
  bool started() const { return log().find("[SessionManager] Device ID: ") != std::string::npos; }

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

// One binary image frame as it arrived: the 24-byte header and the JPEG.
struct ImageFrame {
  std::uint32_t windowID = 0;
  std::uint32_t sequence = 0;
  std::uint16_t width = 0, height = 0;
  std::string jpeg;

  static std::uint32_t be(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    return value;
  }
  // Absent when the message is too short to hold a header.
  static std::optional<ImageFrame> parse(const std::string& bytes) {
    if (bytes.size() < 24) return std::nullopt;
    ImageFrame frame;
    frame.windowID = be(bytes, 0, 4);
    frame.sequence = be(bytes, 4, 4);
    frame.width = std::uint16_t(be(bytes, 16, 2));
    frame.height = std::uint16_t(be(bytes, 18, 2));
    frame.jpeg = bytes.substr(24);
    return frame;
  }
};

using Tls = beast::ssl_stream<beast::tcp_stream>;

// A phone-like client: plain HTTPS requests and one wss connection whose
// messages it records as they arrive.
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

inline const AXNode* findNode(const AXNode& node, const std::function<bool(const AXNode&)>& match) {
  if (match(node)) return &node;
  for (const AXNode& child : node.children) {
    if (const AXNode* found = findNode(child, match)) return found;
  }
  return nullptr;
}

inline std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return ImageFrame::be(bytes, at, 4);
}

}  // namespace agent_process_detail

using agent_process_detail::AgentProcess;
using agent_process_detail::be32;
using agent_process_detail::eventually;
using agent_process_detail::findNode;
using agent_process_detail::freePort;
using agent_process_detail::ImageFrame;
using agent_process_detail::Phone;
using agent_process_detail::readFile;

}  // namespace corvane::testing_support
