#pragma once

// Test helpers: the relay in-process on 127.0.0.1 (port 0) with its own event
// loop threads, and a scripted WebSocket peer (an agent or a phone) that
// waits for what it expects with a deadline instead of blocking forever.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CorvaneRelay/RelayServer.h"
#include "tests/TempDir.h"

namespace corvane::relay::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The relay with a small web directory, running until destroyed.
class InProcessRelay {
 public:
  explicit InProcessRelay(RelayServerOptions options = {}, std::uint16_t port = 0)
      : guard_(io_.get_executor()) {
    std::ofstream(web_.path() / "index.html") << "<!doctype html><title>Corvane</title>\n";
    options.bindAddress = "127.0.0.1";
    options.port = port;
    options.webRoot = web_.path();
    server_ = std::make_unique<RelayServer>(io_.get_executor(), std::move(options));
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~InProcessRelay() {
    server_.reset();
    guard_.reset();
    std::this_thread::sleep_for(50ms);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return server_->port(); }
  RelayStats stats() const { return server_->stats(); }
  RelayServer& server() { return *server_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  testing_support::TempDir web_{"corvane-relay-web"};
  std::unique_ptr<RelayServer> server_;
  std::vector<std::thread> threads_;
};

struct Received {
  bool text = true;
  std::string data;
  bool operator==(const Received&) const = default;
};

// One scripted WebSocket connection, plain or over TLS (certificate not
// checked). Not thread-safe; every wait has a deadline.
class ScriptedPeer {
 public:
  struct Options {
    std::optional<std::string> origin;
    bool tls = false;
    std::size_t readMax = 64 << 20;
  };

  ScriptedPeer(std::uint16_t port, const std::string& target) : ScriptedPeer(port, target, Options{}) {}
  ScriptedPeer(std::uint16_t port, const std::string& target, Options options)
      : tlsContext_(ssl::context::tls_client) {
    tlsContext_.set_verify_mode(ssl::verify_none);
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    if (options.tls) {
      tlsWs_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
          beast::tcp_stream(std::move(socket)), tlsContext_);
      tlsWs_->next_layer().handshake(ssl::stream_base::client);
    } else {
      ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
    }
    with([&](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& request) {
        if (origin) request.set(http::field::origin, *origin);
      }));
      ws.read_message_max(options.readMax);
      websocket::response_type response;
      beast::error_code error;
      ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
      handshakeStatus_ = response.result_int();
      if (!error) open_ = true;
    });
  }

  bool isOpen() const { return open_; }
  // The HTTP status of the upgrade answer (101 when it succeeded).
  unsigned handshakeStatus() const { return handshakeStatus_; }

  void sendText(const std::string& text) { write(text, true); }
  void sendBinary(const std::string& bytes) { write(bytes, false); }

  // The next message, or nothing when the connection ended (see closeCode)
  // or nothing came in time.
  std::optional<Received> read(std::chrono::milliseconds limit = 10s) {
    if (!open_) return std::nullopt;
    std::optional<Received> out;
    with([&](auto& ws) {
      beast::flat_buffer buffer;
      bool done = false;
      beast::error_code error;
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
        error = e;
        done = true;
      });
      io_.restart();
      io_.run_for(limit);
      if (!done) {
        // Gave up waiting: the connection cannot be used afterwards.
        beast::get_lowest_layer(ws).close();
        io_.restart();
        io_.run();
        open_ = false;
        timedOut_ = true;
        return;
      }
      if (error) {
        open_ = false;
        closeCode_ = ws.reason().code;
        closeReason_ = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        return;
      }
      out = Received{ws.got_text(), beast::buffers_to_string(buffer.data())};
    });
    return out;
  }

  // Reads, dropping messages, until the connection ends; the close code, or
  // 0 when it did not end in time or ended without a Close frame.
  std::uint16_t waitForClose(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (open_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return 0;
      read(left);
    }
    return timedOut_ ? 0 : closeCode_;
  }

  const std::string& closeReason() const { return closeReason_; }

  void close() {
    if (!open_) return;
    with([&](auto& ws) {
      beast::error_code ignored;
      ws.close(websocket::close_code::normal, ignored);
    });
    open_ = false;
  }

 private:
  template <typename F>
  void with(F&& f) {
    if (tlsWs_) {
      f(*tlsWs_);
    } else {
      f(*ws_);
    }
  }

  void write(const std::string& data, bool text) {
    with([&](auto& ws) {
      ws.text(text);
      beast::error_code ignored;
      ws.write(boost::asio::buffer(data), ignored);
    });
  }

  boost::asio::io_context io_;
  ssl::context tlsContext_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tlsWs_;
  bool open_ = false;
  bool timedOut_ = false;
  unsigned handshakeStatus_ = 0;
  std::uint16_t closeCode_ = 0;
  std::string closeReason_;
};

// One plain HTTP GET; the status and body.
inline std::pair<unsigned, std::string> httpGet(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

}  // namespace corvane::relay::testing
