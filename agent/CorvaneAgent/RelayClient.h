#pragma once

// The agent's outbound WebSocket link to the relay service. Messages from the
// relay are routed under the connection id "relay"; the agent's replies,
// broadcasts and image frames go back over the same link. A lost link is
// opened again with a growing delay for as long as the client lives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

// Where the link goes: `url`'s scheme, host and port with the path "/agent"
// and the single query item "deviceId".
struct RelayAddress {
  bool secure = false;     // wss
  std::string host;        // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string hostHeader;  // host (bracketed for IPv6), with ":port" unless default
  std::string target;      // "/agent?deviceId=..."
  bool operator==(const RelayAddress&) const = default;
};

struct RelayAddressResult {
  enum class Failure { none, invalidURL, unsupportedScheme };
  Failure failure = Failure::none;
  RelayAddress address;
  bool operator==(const RelayAddressResult&) const = default;
};

// Parses a ws:// or wss:// URL (any user info, path, query and fragment are
// dropped) and builds the link's address; the device id is percent-encoded
// except for unreserved characters.
RelayAddressResult relayAddress(std::string_view url, std::string_view deviceId);

struct RelayClientOptions {
  std::chrono::milliseconds heartbeatInterval{15000};
  // Delay before the first reconnect attempt, doubled after each failed
  // attempt up to the maximum; back to the first after a link came up.
  std::chrono::milliseconds reconnectBaseDelay{1000};
  std::chrono::milliseconds reconnectMaxDelay{30000};
  // A PEM file of certificates trusted for wss besides the system's store.
  std::optional<std::filesystem::path> extraCAFile;
  // Image frames beyond this many queued messages are dropped, so a slow
  // relay cannot make the queue grow without bound. Text is always queued.
  std::size_t maxQueuedMessages = 64;
};

class RelayClient : public RelayClientService {
 public:
  explicit RelayClient(Executor executor, RelayClientOptions options = {});
  // Closes the link; the loops end on their own afterwards.
  ~RelayClient() override;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Closes any link of an earlier call and starts the link loop; returns at
  // once. The delegate must outlive the client's loops.
  Task<void> connect(RelayConfig config, MessageRouterDelegate& delegate) override;
  // True from the completed opening handshake until the link is lost.
  Task<bool> isConnected() override;
  Task<void> sendJSON(std::string json) override;
  Task<void> sendBinary(Bytes frame) override;
  void setLinkObserver(std::function<void(bool connected)> observer) override;

  const Executor& executor() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
