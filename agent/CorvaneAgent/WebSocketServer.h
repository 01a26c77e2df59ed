#pragma once

// The agent's one listening endpoint: HTTP/1.1, with or without TLS, where an
// upgrade request becomes a WebSocket connection and every other request is
// answered by the StaticFileHandler. JSON messages for all clients are
// numbered and the last 500 kept for resume; image frames go out with a
// 24-byte big-endian header.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

class MessageRouterDelegate;

// Where and how the listener runs, and the limits that keep slow or idle
// peers from holding resources.
struct WebSocketServerOptions {
  // IPv4 address to bind; tests use "127.0.0.1" with port 0.
  std::string bindAddress = "0.0.0.0";
  // Time allowed for the TLS handshake after the connection is accepted.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // Time allowed for one whole HTTP request to arrive, including the wait
  // for the next request on a kept-alive connection.
  std::chrono::milliseconds requestTimeout{30'000};
  // Largest incoming WebSocket message; a larger one closes with 1009.
  std::size_t maxMessageSize = 16384;
  // Image frames waiting per connection, besides the one being written; when
  // full, the oldest waiting frame gives way to the newest.
  std::size_t maxQueuedFrames = 2;
  // JSON messages waiting per connection; one more closes the connection.
  std::size_t maxQueuedJSON = 4096;
  bool operator==(const WebSocketServerOptions&) const = default;
};

inline constexpr std::size_t kImageFrameHeaderSize = 24;

// The 24-byte header of a binary image frame, every integer big-endian:
// window id, frame sequence, millisecond timestamp, width, height, 0.
std::array<std::uint8_t, kImageFrameHeaderSize> imageFrameHeader(std::uint32_t windowID,
                                                                 std::uint32_t frameSeq,
                                                                 std::uint64_t timestampMs,
                                                                 std::uint16_t width,
                                                                 std::uint16_t height);

// Milliseconds since 1970 now, truncated toward zero.
std::uint64_t currentTimestampMs();

// True when a WebSocket upgrade may proceed: no Origin header (a client that
// is not a browser), or an Origin whose host and port equal the Host
// header's. Ports left out stand for the scheme's default; `tls` says which
// scheme the Host header was reached by.
bool upgradeOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                          bool tls);

class WebSocketServer : public WebSocketServerService {
 public:
  explicit WebSocketServer(Executor executor, WebSocketServerOptions options = {});
  ~WebSocketServer() override;
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  Task<void> start(int port, std::optional<ServerTLSConfig> tlsConfig, std::filesystem::path staticRoot,
                   std::optional<std::filesystem::path> iconDir, std::string autoToken,
                   MessageRouterDelegate& delegate) override;
  Task<void> sendJSON(ServerMessage message) override;
  Task<void> sendJSON(ServerMessage message, std::string clientId) override;
  Task<void> admitClient(std::string clientId) override;
  Task<void> sendJPEGFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                           std::uint16_t height) override;
  Task<std::vector<std::string>> eventsAfterSeq(std::int64_t seq) override;
  Task<std::optional<std::string>> peerAddress(std::string clientId) override;
  void setDisconnectObserver(std::function<void(std::string clientId)> observer) override;

  // Closes the listener and every connection. The server cannot be started
  // again.
  Task<void> stop();

  // The bound port once start has returned, 0 before.
  std::uint16_t port() const;

  // The client ids of the registered connections, in no particular order.
  Task<std::vector<std::string>> registeredClients();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
