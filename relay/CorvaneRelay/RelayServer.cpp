#include "CorvaneRelay/RelayServer.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/StaticFileHandler.h"
#include "CorvaneAgent/TLSContext.h"
#include "CorvaneRelay/RelayTarget.h"

namespace corvane::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kTag = "RelayServer";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 1024;
constexpr std::size_t kMaxRequestBody = 64 << 10;
// The agent's heartbeat, exactly as it encodes it: for the relay only.
constexpr std::string_view kAgentHeartbeat = R"({"type":"heartbeat"})";

void ignoreResult(std::exception_ptr) {}

std::string closeText(RelayClose code) {
  switch (code) {
    case RelayClose::phoneLeft: return "The phone disconnected";
    case RelayClose::phoneBusy: return "Another phone is connected to this desktop";
    case RelayClose::deviceIdInUse: return "Another agent is connected with this device id";
    case RelayClose::desktopAbsent: return "The desktop is not connected";
    case RelayClose::desktopLeft: return "The desktop disconnected";
  }
  return "";
}

const char* roleName(RelayRole role) { return role == RelayRole::agent ? "Agent" : "Phone"; }

// One registered WebSocket connection, agent or phone. Its socket lives on
// its own strand; `send` and `closeWith` may be called from any thread. The
// pairing fields are guarded by `mutex` (taken after the server's mutex when
// both are held; a phone's before its agent's).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(RelayTarget target, std::string address)
      : role(target.role), deviceId(std::move(target.deviceId)), address(std::move(address)) {}
  virtual ~Peer() = default;

  virtual void send(OutgoingMessage message) = 0;
  // Sends a Close frame with the code and reason after the message being
  // written, dropping what else waits, and ends the connection.
  virtual void closeWith(std::uint16_t code, std::string reason) = 0;
  void closeWith(RelayClose code) { closeWith(static_cast<std::uint16_t>(code), closeText(code)); }

  std::shared_ptr<Peer> currentPartner() {
    std::lock_guard lock(mutex);
    return partner.lock();
  }

  const RelayRole role;
  const std::string deviceId;
  const std::string address;
  std::atomic<std::size_t> queuedBytes{0};

  std::mutex mutex;
  std::weak_ptr<Peer> partner;
  bool everPaired = false;
  // A phone's messages that arrived before its agent.
  std::vector<std::shared_ptr<const std::string>> held;
  std::size_t heldBytes = 0;
};

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  Impl(Executor executor, RelayServerOptions opts)
      : io(std::move(executor)),
        acceptStrand(asio::make_strand(io)),
        options(std::move(opts)),
        files(options.webRoot, std::nullopt, std::nullopt) {}

  struct Room {
    std::shared_ptr<Peer> agent;
    std::shared_ptr<Peer> phone;
  };

  Executor io;
  Executor acceptStrand;
  const RelayServerOptions options;
  const StaticFileHandler files;
  std::shared_ptr<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;  // on acceptStrand
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> framesForwarded{0};
  std::atomic<std::uint64_t> framesDropped{0};
  std::atomic<std::uint64_t> textsForwarded{0};

  mutable std::mutex mutex;
  bool stopped = false;
  std::unordered_map<std::string, Room> rooms;
  std::unordered_map<Peer*, std::weak_ptr<Peer>> peers;

  void start();
  void stop();
  Task<void> acceptLoop();
  Task<void> serveConnection(tcp::socket socket);
  template <class Stream>
  Task<void> serveHTTP(Stream stream, std::string address);

  // Registers a connected peer in its room and pairs it when its other half
  // is there. Returns the refusal when it may not stay.
  std::optional<RelayClose> arrive(const std::shared_ptr<Peer>& peer);
  // Takes the peer out of its room; a partner it had is taken out too and
  // closed, so an admission never outlives the pair that made it.
  void leave(const std::shared_ptr<Peer>& peer);
  void forget(Peer* peer);
};

namespace {

using ServerImpl = RelayServer::Impl;

// Counts an open socket for as long as it lives.
struct ConnectionSlot {
  explicit ConnectionSlot(std::atomic<std::size_t>& count) : count_(count) {}
  ~ConnectionSlot() { --count_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

template <class Stream>
class WsPeer final : public Peer {
 public:
  WsPeer(std::shared_ptr<ServerImpl> server, Stream&& stream, RelayTarget target, std::string address)
      : Peer(std::move(target), std::move(address)),
        server_(std::move(server)),
        ws_(std::move(stream)),
        queue_(role == RelayRole::agent ? server_->options.toAgent : server_->options.toPhone),
        waitTimer_(ws_.get_executor()) {}

  void send(OutgoingMessage message) override {
    asio::post(ws_.get_executor(), [self = self(), message = std::move(message)]() mutable {
      self->enqueue(std::move(message));
    });
  }

  void closeWith(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = self(), code, reason = std::move(reason)]() mutable {
      self->startClose(code, std::move(reason));
    });
  }

  // Completes the upgrade, joins the room and forwards until the connection
  // ends; then leaves.
  Task<void> run(http::request<http::string_body> request) {
    const auto& options = server_->options;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.requestTimeout;
    timeouts.idle_timeout = role == RelayRole::agent ? options.agentIdleTimeout : options.phoneIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    ws_.auto_fragment(false);
    ws_.read_message_max(role == RelayRole::agent ? options.maxAgentMessage : options.maxPhoneMessage);

    auto [acceptError] = co_await ws_.async_accept(request, kTuple);
    if (acceptError) co_return;

    auto me = self();
    if (auto refusal = server_->arrive(me)) {
      logLine(kTag, std::string(roleName(role)) + " " + deviceId + " refused from " + address + ": " +
                        closeText(*refusal));
      startClose(static_cast<std::uint16_t>(*refusal), closeText(*refusal));
      co_await drain();
      server_->forget(this);
      co_return;
    }
    logLine(kTag, std::string(roleName(role)) + " " + deviceId + " connected from " + address);
    if (role == RelayRole::phone) asio::co_spawn(ws_.get_executor(), waitForAgent(me), ignoreResult);

    std::string why;
    beast::flat_buffer buffer;
    for (;;) {
      auto [readError, size] = co_await ws_.async_read(buffer, kTuple);
      if (readError) {
        why = describeEnd(readError);
        break;
      }
      if (!closing_) forward(ws_.got_text(), buffer);
      buffer.consume(size);
    }
    closing_ = true;
    closeStarted_ = true;
    queue_.dropWaiting();
    updateBytes();
    waitTimer_.cancel();
    server_->leave(me);
    server_->forget(this);
    logLine(kTag, std::string(roleName(role)) + " " + deviceId + " disconnected: " + why);
  }

 private:
  std::shared_ptr<WsPeer> self() { return std::static_pointer_cast<WsPeer>(shared_from_this()); }

  std::string describeEnd(const beast::error_code& error) {
    if (closeReason_) return "closed by the relay (" + std::to_string(closeReason_->code) + ")";
    if (error == websocket::error::closed) return "closed (" + std::to_string(ws_.reason().code) + ")";
    return error.message();
  }

  // Reads until the connection ends, discarding, so a Close is answered.
  Task<void> drain() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, kTuple);
      if (error) break;
      buffer.consume(size);
    }
    closing_ = true;
    closeStarted_ = true;
  }

  void forward(bool text, const beast::flat_buffer& buffer) {
    if (role == RelayRole::agent) {
      std::string_view view(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text && view == kAgentHeartbeat) return;
      if (auto phone = currentPartner()) {
        phone->send(OutgoingMessage{std::make_shared<const std::string>(view), !text});
      }
      return;
    }
    // A phone's binary messages carry nothing for the agent.
    if (!text) return;
    auto data = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
    bool overflow = false;
    {
      std::lock_guard lock(mutex);
      if (auto agent = partner.lock()) {
        agent->send(OutgoingMessage{std::move(data), false});
      } else if (!everPaired) {
        if (heldBytes + data->size() > server_->options.maxHeldBytes) {
          overflow = true;
        } else {
          heldBytes += data->size();
          held.push_back(std::move(data));
        }
      }
      // Paired before and alone now: its agent left and it is being closed.
    }
    if (overflow) giveUp("sent too much before its desktop connected");
  }

  Task<void> waitForAgent(std::shared_ptr<WsPeer> me) {
    waitTimer_.expires_after(server_->options.phoneWaitTimeout);
    auto [error] = co_await waitTimer_.async_wait(kTuple);
    if (error || closing_) co_return;
    {
      std::lock_guard lock(mutex);
      if (everPaired) co_return;
    }
    server_->leave(me);
    startClose(static_cast<std::uint16_t>(RelayClose::desktopAbsent), closeText(RelayClose::desktopAbsent));
  }

  // Closes a connection that broke a limit (policy violation). One that
  // stopped reading would never take a Close frame: its socket is closed.
  void giveUp(const std::string& why) {
    logLine(kTag, std::string(roleName(role)) + " " + deviceId + " " + why);
    server_->leave(self());
    startClose(static_cast<std::uint16_t>(websocket::close_code::policy_error), "Too many messages waiting");
    if (queue_.writing()) {
      closeStarted_ = true;
      beast::get_lowest_layer(ws_).close();
    }
  }

  void enqueue(OutgoingMessage message) {
    if (closing_) return;
    switch (queue_.push(std::move(message))) {
      case SendQueue::Push::overflow:
        giveUp("does not keep up");
        return;
      case SendQueue::Push::replacedFrame:
      case SendQueue::Push::droppedFrame:
        ++server_->framesDropped;
        break;
      case SendQueue::Push::queued:
        break;
    }
    updateBytes();
    writeNext();
  }

  void writeNext() {
    const OutgoingMessage* next = queue_.startWrite();
    if (!next) {
      if (closing_ && !closeStarted_ && !queue_.writing()) sendClose();
      return;
    }
    const bool binary = next->binary;
    ws_.binary(binary);
    ws_.async_write(asio::buffer(*next->data), [self = self(), binary](beast::error_code error, std::size_t) {
      self->queue_.finishWrite();
      if (error) {
        self->closing_ = true;
        self->closeStarted_ = true;
        self->queue_.dropWaiting();
        self->updateBytes();
        beast::get_lowest_layer(self->ws_).close();
        return;
      }
      ++(binary ? self->server_->framesForwarded : self->server_->textsForwarded);
      self->updateBytes();
      self->writeNext();
    });
  }

  void startClose(std::uint16_t code, std::string reason) {
    if (closing_) return;
    closing_ = true;
    closeReason_.emplace();
    closeReason_->code = code;
    closeReason_->reason = reason;
    queue_.dropWaiting();
    updateBytes();
    waitTimer_.cancel();
    if (!queue_.writing()) sendClose();
  }

  void sendClose() {
    closeStarted_ = true;
    ws_.async_close(*closeReason_, [self = self()](beast::error_code) {
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void updateBytes() { queuedBytes = queue_.bytes(); }

  std::shared_ptr<ServerImpl> server_;
  websocket::stream<Stream> ws_;
  // Touched on the strand only.
  SendQueue queue_;
  asio::steady_timer waitTimer_;
  bool closing_ = false;       // nothing more is queued or forwarded
  bool closeStarted_ = false;  // the Close frame is on its way, or the socket is gone
  std::optional<websocket::close_reason> closeReason_;
};

template <class Stream>
Task<void> shutdownStream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(kTuple);
  }
  beast::get_lowest_layer(stream).close();
  co_return;
}

http::response<http::string_body> plainResponse(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(body);
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

std::optional<std::string_view> headerValue(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

// ---- rooms ----------------------------------------------------------------------

std::optional<RelayClose> RelayServer::Impl::arrive(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mutex);
  peers[peer.get()] = peer;
  if (stopped) return RelayClose::desktopAbsent;
  Room& room = rooms[peer->deviceId];
  std::shared_ptr<Peer>& slot = peer->role == RelayRole::agent ? room.agent : room.phone;
  if (slot) return peer->role == RelayRole::agent ? RelayClose::deviceIdInUse : RelayClose::phoneBusy;
  slot = peer;
  if (!room.agent || !room.phone) return std::nullopt;

  // Pair them; what the phone said while it waited goes first.
  std::lock_guard phoneLock(room.phone->mutex);
  std::lock_guard agentLock(room.agent->mutex);
  room.agent->partner = room.phone;
  room.phone->partner = room.agent;
  room.agent->everPaired = true;
  room.phone->everPaired = true;
  for (auto& message : room.phone->held) room.agent->send(OutgoingMessage{std::move(message), false});
  room.phone->held.clear();
  room.phone->heldBytes = 0;
  return std::nullopt;
}

void RelayServer::Impl::leave(const std::shared_ptr<Peer>& peer) {
  std::shared_ptr<Peer> partner;
  {
    std::lock_guard lock(mutex);
    auto it = rooms.find(peer->deviceId);
    if (it == rooms.end()) return;
    Room& room = it->second;
    auto slotOf = [&room](const Peer& p) -> std::shared_ptr<Peer>& {
      return p.role == RelayRole::agent ? room.agent : room.phone;
    };
    if (slotOf(*peer) != peer) return;
    slotOf(*peer).reset();
    {
      std::lock_guard peerLock(peer->mutex);
      partner = peer->partner.lock();
      peer->partner.reset();
      peer->held.clear();
      peer->heldBytes = 0;
    }
    if (partner) {
      std::lock_guard partnerLock(partner->mutex);
      partner->partner.reset();
      if (slotOf(*partner) == partner) slotOf(*partner).reset();
    }
    if (!room.agent && !room.phone) rooms.erase(it);
  }
  if (partner) partner->closeWith(partner->role == RelayRole::agent ? RelayClose::phoneLeft : RelayClose::desktopLeft);
}

void RelayServer::Impl::forget(Peer* peer) {
  std::lock_guard lock(mutex);
  peers.erase(peer);
}

// ---- listener -------------------------------------------------------------------

void RelayServer::Impl::start() {
  if (options.tls) tls = makeServerSSLContext(*options.tls);
  tcp::endpoint endpoint(asio::ip::make_address(options.bindAddress), options.port);
  tcp::acceptor listener(acceptStrand);
  listener.open(endpoint.protocol());
  listener.set_option(asio::socket_base::reuse_address(true));
  listener.bind(endpoint);
  listener.listen(kListenBacklog);
  boundPort = listener.local_endpoint().port();
  acceptor.emplace(std::move(listener));
  logLine(kTag, std::string("Listening on ") + (tls ? "https" : "http") + "://" + options.bindAddress + ":" +
                    std::to_string(boundPort.load()));
  asio::co_spawn(acceptStrand, acceptLoop(), ignoreResult);
}

void RelayServer::Impl::stop() {
  std::vector<std::shared_ptr<Peer>> open;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    for (auto& [raw, weak] : peers) {
      if (auto peer = weak.lock()) open.push_back(std::move(peer));
    }
    rooms.clear();
  }
  for (auto& peer : open) {
    std::lock_guard lock(peer->mutex);
    peer->partner.reset();
  }
  asio::post(acceptStrand, [self = shared_from_this()] {
    if (!self->acceptor) return;
    beast::error_code ignored;
    self->acceptor->close(ignored);
  });
  for (auto& peer : open) peer->closeWith(static_cast<std::uint16_t>(websocket::close_code::going_away),
                                          "The relay is shutting down");
}

Task<void> RelayServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (acceptor && acceptor->is_open()) {
    auto [error, socket] = co_await acceptor->async_accept(Executor(asio::make_strand(io)), kTuple);
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors, or a connection reset before it was taken: wait
      // a moment rather than spin.
      asio::steady_timer pause(acceptStrand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (connections.load() >= options.maxConnections) continue;  // the socket closes here
    ++connections;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket)), ignoreResult);
  }
}

Task<void> RelayServer::Impl::serveConnection(tcp::socket socket) {
  auto self = shared_from_this();
  ConnectionSlot slot(connections);
  beast::error_code error;
  auto remote = socket.remote_endpoint(error);
  std::string address = error ? std::string() : remote.address().to_string();
  beast::tcp_stream tcpStream(std::move(socket));
  if (!tls) {
    co_await serveHTTP(std::move(tcpStream), std::move(address));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), *tls);
  beast::get_lowest_layer(stream).expires_after(options.tlsHandshakeTimeout);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshakeError) co_return;
  co_await serveHTTP(std::move(stream), std::move(address));
}

template <class Stream>
Task<void> RelayServer::Impl::serveHTTP(Stream stream, std::string address) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream).expires_after(options.requestTimeout);
    auto [readError, readSize] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readError) {
      if (readError.category() == beast::error_code(http::error::end_of_stream).category() &&
          readError != http::error::end_of_stream && readError != http::error::partial_message) {
        auto response = plainResponse(http::status::bad_request, 11, "Bad Request");
        co_await http::async_write(stream, response, kTuple);
      }
      co_await shutdownStream(stream);
      co_return;
    }
    http::request<http::string_body> request = parser.release();

    if (websocket::is_upgrade(request)) {
      RelayTargetResult target = parseRelayTarget(std::string_view(request.target().data(), request.target().size()));
      std::optional<http::response<http::string_body>> refusal;
      if (target.failure == RelayTargetResult::Failure::unknownPath) {
        refusal = plainResponse(http::status::not_found, request.version(), "Not Found");
      } else if (target.failure == RelayTargetResult::Failure::badDeviceId) {
        refusal = plainResponse(http::status::bad_request, request.version(), "Bad Request");
      } else if (target.target.role == RelayRole::phone &&
                 !originMatchesHost(headerValue(request, http::field::origin),
                                    headerValue(request, http::field::host))) {
        refusal = plainResponse(http::status::forbidden, request.version(), "Forbidden");
      }
      if (refusal) {
        co_await http::async_write(stream, *refusal, kTuple);
        co_await shutdownStream(stream);
        co_return;
      }
      auto peer = std::make_shared<WsPeer<Stream>>(self, std::move(stream), std::move(target.target),
                                                   std::move(address));
      co_await peer->run(std::move(request));
      co_return;
    }

    StaticRequest staticRequest;
    staticRequest.method = std::string(request.method_string());
    staticRequest.target = std::string(request.target());
    staticRequest.version = request.version();
    if (auto host = headerValue(request, http::field::host)) staticRequest.host = std::string(*host);
    staticRequest.peerAddress = address;
    StaticResponse answer = files.handle(staticRequest);

    http::response<http::string_body> response;
    response.version(answer.version);
    response.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    auto [writeError, written] = co_await http::async_write(stream, response, kTuple);
    if (writeError || !request.keep_alive()) {
      if (!writeError) co_await shutdownStream(stream);
      co_return;
    }
  }
}

// ---- public operations --------------------------------------------------------------

RelayServer::RelayServer(Executor io, RelayServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(io), std::move(options))) {}

RelayServer::~RelayServer() { impl_->stop(); }

void RelayServer::start() { impl_->start(); }

void RelayServer::stop() { impl_->stop(); }

std::uint16_t RelayServer::port() const { return impl_->boundPort.load(); }

RelayStats RelayServer::stats() const {
  RelayStats stats;
  stats.connections = impl_->connections.load();
  stats.framesForwarded = impl_->framesForwarded.load();
  stats.framesDropped = impl_->framesDropped.load();
  stats.textsForwarded = impl_->textsForwarded.load();
  std::lock_guard lock(impl_->mutex);
  for (const auto& [id, room] : impl_->rooms) {
    stats.agents += room.agent ? 1 : 0;
    stats.phones += room.phone ? 1 : 0;
  }
  for (const auto& [raw, weak] : impl_->peers) {
    if (auto peer = weak.lock()) stats.queuedBytes += peer->queuedBytes.load();
  }
  return stats;
}

}  // namespace corvane::relay
