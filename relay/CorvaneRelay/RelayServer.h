#pragma once

// The relay service: one port speaking HTTP(S) and WebSocket. Desktop agents
// register at /agent?deviceId=ID, phones reach them at /client?deviceId=ID,
// and every other GET is answered from the web client directory. A phone's
// text messages go to its agent; the agent's text and image frames go to the
// phone. One agent per device id and one phone per agent; since the agent
// admits its relay link as a whole, the link ends with the phone that used it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SendQueue.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane::relay {

// Close codes the relay sends, with the reason texts in RelayServer.cpp.
enum class RelayClose : std::uint16_t {
  phoneLeft = 4000,        // to an agent: its phone went away
  phoneBusy = 4001,        // to a phone: the desktop already has a phone
  deviceIdInUse = 4002,    // to an agent: another agent holds the id
  desktopAbsent = 4003,    // to a phone: no agent came in time
  desktopLeft = 4004,      // to a phone: its agent went away
};

struct RelayServerOptions {
  // IPv4 or IPv6 address to bind; tests use "127.0.0.1" with port 0.
  std::string bindAddress = "0.0.0.0";
  std::uint16_t port = 8080;
  // TLS when present (certificate chain and key as PEM).
  std::optional<ServerTLSConfig> tls;
  // The web client's directory, served at the root.
  std::filesystem::path webRoot;
  // Connections held at once (HTTP and WebSocket); more are closed at once.
  std::size_t maxConnections = 50'000;

  // Largest message a phone may send: the agent's own limit.
  std::size_t maxPhoneMessage = 16384;
  // Largest message an agent may send (window lists, trees, image frames).
  std::size_t maxAgentMessage = 8 << 20;
  // What may wait for a phone: a few frames, then text up to a bound.
  SendQueueLimits toPhone{2, 4096, 8 << 20};
  // What may wait for an agent (phones send text only).
  SendQueueLimits toAgent{0, 1024, 1 << 20};
  // Bytes of a phone's messages held until its agent arrives.
  std::size_t maxHeldBytes = 64 << 10;

  // With nothing received for this long a connection is closed; a ping goes
  // out halfway through. Agents send a heartbeat every 15 s.
  std::chrono::milliseconds agentIdleTimeout{45'000};
  std::chrono::milliseconds phoneIdleTimeout{30'000};
  // How long a phone may wait for its agent.
  std::chrono::milliseconds phoneWaitTimeout{60'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // For one HTTP request, and for the WebSocket opening and closing handshakes.
  std::chrono::milliseconds requestTimeout{30'000};
};

// Counts at one moment; the forwarded counters grow for the server's life.
struct RelayStats {
  std::size_t connections = 0;  // open sockets, HTTP and WebSocket
  std::size_t agents = 0;       // registered agents
  std::size_t phones = 0;       // phones waiting for or paired with an agent
  std::size_t queuedBytes = 0;  // bytes waiting to be written, all connections
  std::uint64_t framesForwarded = 0;
  std::uint64_t framesDropped = 0;
  std::uint64_t textsForwarded = 0;
  bool operator==(const RelayStats&) const = default;
};

class RelayServer {
 public:
  RelayServer(Executor io, RelayServerOptions options);
  // Stops the server (see stop) if it is still running.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and starts accepting; throws when the TLS configuration cannot be
  // used or the address cannot be bound.
  void start();
  // Closes the listener and every connection ("going away").
  void stop();
  // The bound port once started.
  std::uint16_t port() const;
  RelayStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::relay
