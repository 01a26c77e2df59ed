#include "CorvaneAgent/WebSocketServer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "CorvaneAgent/JSONCoding.h"
#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/MessageRouter.h"
#include "CorvaneAgent/SendQueue.h"
#include "CorvaneAgent/StaticFileHandler.h"

namespace corvane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kTag = "WebSocketServer";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 256;
constexpr std::size_t kMaxRequestBody = 1 << 20;

// Background tasks report nothing; an escaped exception must not end the
// process.
void ignoreResult(std::exception_ptr) {}

// A fresh random UUID, version 4, upper-case hexadecimal digits.
std::string makeClientId() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no secure random bytes for a client id");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The certificate, key, protocol versions, suites and ALPN of the listener.
struct TLSContext {
  explicit TLSContext(const ServerTLSConfig& config) : context(ssl::context::tls_server) {
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set_ciphersuites(native,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                 "TLS_CHACHA20_POLY1305_SHA256") != 1) {
      throw std::runtime_error("TLS protocol settings rejected");
    }
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    context.use_certificate_chain(asio::buffer(config.certificateChainPEM));
    context.use_private_key(asio::buffer(config.privateKeyPEM), ssl::context::pem);
    if (SSL_CTX_check_private_key(native) != 1) {
      throw std::runtime_error("TLS private key does not match the certificate");
    }
    for (const auto& protocol : config.alpnProtocols) {
      if (protocol.empty() || protocol.size() > 255) continue;
      alpn.push_back(static_cast<unsigned char>(protocol.size()));
      alpn.insert(alpn.end(), protocol.begin(), protocol.end());
    }
    if (!alpn.empty()) SSL_CTX_set_alpn_select_cb(native, &TLSContext::selectALPN, this);
  }

  static int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                        unsigned int inLength, void* arg) {
    auto* self = static_cast<TLSContext*>(arg);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, self->alpn.data(),
                              static_cast<unsigned int>(self->alpn.size()), in,
                              inLength) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  ssl::context context;
  std::vector<unsigned char> alpn;
};

// One message on its way to a client; the bytes are shared by every
// connection it goes to.
struct OutMessage {
  std::shared_ptr<const std::string> data;
  bool binary = false;
};

}  // namespace

// ---- free helpers -------------------------------------------------------------

std::array<std::uint8_t, kImageFrameHeaderSize> imageFrameHeader(std::uint32_t windowID, std::uint32_t frameSeq,
                                                                 std::uint64_t timestampMs, std::uint16_t width,
                                                                 std::uint16_t height) {
  std::array<std::uint8_t, kImageFrameHeaderSize> header{};
  auto put = [&header](std::size_t offset, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      header[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
  };
  put(0, windowID, 4);
  put(4, frameSeq, 4);
  put(8, timestampMs, 8);
  put(16, width, 2);
  put(18, height, 2);
  return header;
}

std::uint64_t currentTimestampMs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool upgradeOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                          bool tls) {
  if (!origin) return true;
  if (!host) return false;
  std::size_t schemeEnd = origin->find("://");
  if (schemeEnd == std::string_view::npos) return false;
  std::string scheme(origin->substr(0, schemeEnd));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view authority = origin->substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find('/'));
  auto originHost = parseHostHeader(authority);
  auto requestHost = parseHostHeader(*host);
  if (!originHost || !requestHost) return false;
  auto originPort = originHost->port ? originHost->port : defaultPort(scheme);
  std::uint16_t requestPort = requestHost->port.value_or(tls ? 443 : 80);
  return originPort && originHost->host == requestHost->host && *originPort == requestPort;
}

// ---- connections ----------------------------------------------------------------

namespace {

// A registered WebSocket connection as the server's strand sees it. Every
// operation may be called from any thread: it hops to the connection's own
// strand, so the server's strand never waits on a peer.
class Connection {
 public:
  Connection(std::string clientId, std::string peerAddress)
      : clientId_(std::move(clientId)), peerAddress_(std::move(peerAddress)) {}
  virtual ~Connection() = default;
  virtual void send(OutMessage message) = 0;
  virtual void close() = 0;
  const std::string& clientId() const { return clientId_; }
  const std::string& peerAddress() const { return peerAddress_; }

 private:
  std::string clientId_;
  std::string peerAddress_;
};

}  // namespace

struct WebSocketServer::Impl : std::enable_shared_from_this<WebSocketServer::Impl> {
  Impl(Executor executor, WebSocketServerOptions opts)
      : io(std::move(executor)), serial(io), options(std::move(opts)) {}

  struct Entry {
    std::shared_ptr<Connection> connection;
    bool admitted = false;
  };

  Executor io;
  SerialExecutor serial;
  const WebSocketServerOptions options;
  std::atomic<std::uint16_t> boundPort{0};

  // Set by start, read-only afterwards, shared with the connections.
  std::shared_ptr<TLSContext> tls;
  std::shared_ptr<const StaticFileHandler> files;
  MessageRouterDelegate* delegate = nullptr;
  std::optional<std::filesystem::path> iconDir;
  std::function<void(std::string)> disconnectObserver;  // set before start

  // Touched only on `serial`.
  std::optional<tcp::acceptor> channel;
  bool started = false;
  bool stopped = false;
  std::unordered_map<std::string, Entry> wsChannels;
  std::int64_t jsonSeq = 0;
  std::uint32_t frameSeq = 0;
  std::deque<std::pair<std::int64_t, std::shared_ptr<const std::string>>> eventBuffer;
  static constexpr std::size_t kMaxBufferSize = 500;

  Task<void> start(int port, std::optional<ServerTLSConfig> tlsConfig, std::filesystem::path staticRoot,
                   std::optional<std::filesystem::path> icons, std::string autoToken,
                   MessageRouterDelegate* routerDelegate);
  Task<void> acceptLoop();
  Task<void> registerClient(std::shared_ptr<Connection> connection);
  Task<void> unregisterClient(std::string clientId);
  Task<void> sendJSON(ServerMessage message);
  Task<void> sendJSONTo(ServerMessage message, std::string clientId);
  Task<void> sendJPEGFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width, std::uint16_t height);
  Task<void> stop();

  template <class Stream>
  Task<void> serveHTTP(Stream stream, bool secure, std::string peer);
  Task<void> serveConnection(tcp::socket socket);
};

namespace {

template <class Stream>
class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, std::string peer, const WebSocketServerOptions& options)
      : Connection(makeClientId(), std::move(peer)),
        ws_(std::move(stream)),
        options_(options),
        queue_(SendQueueLimits{options.maxQueuedFrames, options.maxQueuedJSON}) {}

  void send(OutMessage message) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)]() mutable {
      self->enqueue(std::move(message));
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

  // Completes the upgrade, registers, and hands every text message to the
  // router until the connection ends; then unregisters.
  Task<void> run(std::shared_ptr<WebSocketServer::Impl> server, http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.requestTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    ws_.auto_fragment(false);
    ws_.read_message_max(options_.maxMessageSize);

    auto [acceptError] = co_await ws_.async_accept(request, kTuple);
    if (acceptError) co_return;

    co_await call(server->serial.executor(), server->registerClient(this->shared_from_this()));

    MessageRouterDelegate* delegate = server->delegate;
    beast::flat_buffer buffer;
    for (;;) {
      auto [readError, size] = co_await ws_.async_read(buffer, kTuple);
      if (readError) break;
      if (ws_.got_text() && delegate) {
        asio::co_spawn(server->io, MessageRouter::route(beast::buffers_to_string(buffer.data()), clientId(), *delegate),
                       ignoreResult);
      }
      buffer.consume(size);
    }
    closed_ = true;
    queue_.dropWaiting();
    co_await call(server->serial.executor(), server->unregisterClient(clientId()));
  }

 private:
  void enqueue(OutMessage message) {
    if (closed_) return;
    if (queue_.push(OutgoingMessage{std::move(message.data), message.binary}) == SendQueue::Push::overflow) {
      logLine(kTag, "Closing a connection that does not keep up");
      closeNow();
      return;
    }
    writeNext();
  }

  void writeNext() {
    const OutgoingMessage* next = queue_.startWrite();
    if (!next) return;
    ws_.binary(next->binary);
    ws_.async_write(asio::buffer(*next->data), [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      self->queue_.finishWrite();
      if (error) {
        self->closed_ = true;
        self->queue_.dropWaiting();
        return;
      }
      if (!self->closed_) self->writeNext();
    });
  }

  void closeNow() {
    closed_ = true;
    queue_.dropWaiting();
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<Stream> ws_;
  const WebSocketServerOptions options_;
  SendQueue queue_;
  bool closed_ = false;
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

// ---- server state ---------------------------------------------------------------

Task<void> WebSocketServer::Impl::start(int port, std::optional<ServerTLSConfig> tlsConfig,
                                        std::filesystem::path staticRoot, std::optional<std::filesystem::path> icons,
                                        std::string autoToken, MessageRouterDelegate* routerDelegate) {
  if (started) throw std::logic_error("the server is started once");
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range: " + std::to_string(port));
  delegate = routerDelegate;
  iconDir = icons;

  std::shared_ptr<TLSContext> context;
  if (tlsConfig) context = std::make_shared<TLSContext>(*tlsConfig);

  tcp::endpoint endpoint(asio::ip::make_address_v4(options.bindAddress), static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(serial.executor());
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(kListenBacklog);

  tls = std::move(context);
  files = std::make_shared<StaticFileHandler>(std::move(staticRoot), icons, std::move(autoToken));
  started = true;
  boundPort = acceptor.local_endpoint().port();
  channel.emplace(std::move(acceptor));
  logLine(kTag, std::string("Listening on ") + (tls ? "https" : "http") + "://" + options.bindAddress + ":" +
                    std::to_string(boundPort.load()));
  asio::co_spawn(serial.executor(), acceptLoop(), ignoreResult);
  co_return;
}

Task<void> WebSocketServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (channel && channel->is_open()) {
    auto [error, socket] = co_await channel->async_accept(Executor(asio::make_strand(io)), kTuple);
    if (error) {
      if (error == asio::error::operation_aborted || !channel || !channel->is_open()) co_return;
      // Out of descriptors or a connection reset before it was taken: wait a
      // moment rather than spin.
      asio::steady_timer pause(serial.executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, self->serveConnection(std::move(socket)), ignoreResult);
  }
}

Task<void> WebSocketServer::Impl::serveConnection(tcp::socket socket) {
  auto self = shared_from_this();
  beast::error_code error;
  auto remote = socket.remote_endpoint(error);
  std::string peer = error ? std::string() : remote.address().to_string();
  beast::tcp_stream tcpStream(std::move(socket));
  if (!tls) {
    co_await serveHTTP(std::move(tcpStream), false, std::move(peer));
    co_return;
  }
  ssl::stream<beast::tcp_stream> stream(std::move(tcpStream), tls->context);
  beast::get_lowest_layer(stream).expires_after(options.tlsHandshakeTimeout);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshakeError) co_return;
  co_await serveHTTP(std::move(stream), true, std::move(peer));
}

template <class Stream>
Task<void> WebSocketServer::Impl::serveHTTP(Stream stream, bool secure, std::string peer) {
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
      if (!upgradeOriginAllowed(headerValue(request, http::field::origin), headerValue(request, http::field::host),
                                secure)) {
        auto response = plainResponse(http::status::forbidden, request.version(), "Forbidden");
        co_await http::async_write(stream, response, kTuple);
        co_await shutdownStream(stream);
        co_return;
      }
      auto connection = std::make_shared<WsConnection<Stream>>(std::move(stream), std::move(peer), options);
      co_await connection->run(self, std::move(request));
      co_return;
    }

    StaticRequest staticRequest;
    staticRequest.method = std::string(request.method_string());
    staticRequest.target = std::string(request.target());
    staticRequest.version = request.version();
    if (auto host = headerValue(request, http::field::host)) staticRequest.host = std::string(*host);
    staticRequest.peerAddress = peer;
    StaticResponse answer = files->handle(staticRequest);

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

Task<void> WebSocketServer::Impl::registerClient(std::shared_ptr<Connection> connection) {
  if (stopped) {
    connection->close();
    co_return;
  }
  std::string id = connection->clientId();
  wsChannels[id] = Entry{std::move(connection), false};
  logLine(kTag, "Client connected");
  co_return;
}

Task<void> WebSocketServer::Impl::unregisterClient(std::string clientId) {
  if (wsChannels.erase(clientId) == 0) co_return;
  logLine(kTag, "Client disconnected");
  if (disconnectObserver) disconnectObserver(std::move(clientId));
}

Task<void> WebSocketServer::Impl::sendJSON(ServerMessage message) {
  auto data = std::make_shared<const std::string>(encodeJSON(message));
  ++jsonSeq;
  if (eventBuffer.size() >= kMaxBufferSize) eventBuffer.pop_front();
  eventBuffer.emplace_back(jsonSeq, data);
  for (auto& [id, entry] : wsChannels) {
    if (entry.admitted) entry.connection->send(OutMessage{data, false});
  }
  co_return;
}

Task<void> WebSocketServer::Impl::sendJSONTo(ServerMessage message, std::string clientId) {
  auto data = std::make_shared<const std::string>(encodeJSON(message));
  auto it = wsChannels.find(clientId);
  if (it != wsChannels.end()) it->second.connection->send(OutMessage{std::move(data), false});
  co_return;
}

Task<void> WebSocketServer::Impl::sendJPEGFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                                                std::uint16_t height) {
  // Wraps past 2^32 - 1 to 1: 0 never names a frame.
  frameSeq = frameSeq == UINT32_MAX ? 1 : frameSeq + 1;
  auto header = imageFrameHeader(windowID, frameSeq, currentTimestampMs(), width, height);
  auto frame = std::make_shared<std::string>();
  frame->reserve(header.size() + jpeg.size());
  frame->append(reinterpret_cast<const char*>(header.data()), header.size());
  frame->append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  std::shared_ptr<const std::string> shared = std::move(frame);
  for (auto& [id, entry] : wsChannels) {
    if (entry.admitted) entry.connection->send(OutMessage{shared, true});
  }
  co_return;
}

Task<void> WebSocketServer::Impl::stop() {
  stopped = true;
  if (channel) {
    beast::error_code ignored;
    channel->close(ignored);
  }
  for (auto& [id, entry] : wsChannels) entry.connection->close();
  co_return;
}

// ---- public operations ------------------------------------------------------------

WebSocketServer::WebSocketServer(Executor executor, WebSocketServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

WebSocketServer::~WebSocketServer() {
  // Connections and the accept loop hold the state alive; closing the
  // listener lets the loop end. The stop itself holds the state too: with
  // no listener (a failed start) nothing else does.
  Executor serial = impl_->serial.executor();
  asio::co_spawn(serial, [](std::shared_ptr<Impl> impl) -> Task<void> { co_await impl->stop(); }(impl_),
                 ignoreResult);
}

Task<void> WebSocketServer::start(int port, std::optional<ServerTLSConfig> tlsConfig, std::filesystem::path staticRoot,
                                  std::optional<std::filesystem::path> iconDir, std::string autoToken,
                                  MessageRouterDelegate& delegate) {
  auto impl = impl_;
  co_await impl->serial.run(impl->start(port, std::move(tlsConfig), std::move(staticRoot), std::move(iconDir),
                                        std::move(autoToken), &delegate));
}

Task<void> WebSocketServer::sendJSON(ServerMessage message) {
  auto impl = impl_;
  co_await impl->serial.run(impl->sendJSON(std::move(message)));
}

Task<void> WebSocketServer::sendJSON(ServerMessage message, std::string clientId) {
  auto impl = impl_;
  co_await impl->serial.run(impl->sendJSONTo(std::move(message), std::move(clientId)));
}

Task<void> WebSocketServer::admitClient(std::string clientId) {
  auto impl = impl_;
  co_await impl->serial.run([](std::shared_ptr<Impl> state, std::string id) -> Task<void> {
    auto it = state->wsChannels.find(id);
    if (it != state->wsChannels.end()) it->second.admitted = true;
    co_return;
  }(impl, std::move(clientId)));
}

Task<void> WebSocketServer::sendJPEGFrame(std::uint32_t windowID, Bytes jpeg, std::uint16_t width,
                                          std::uint16_t height) {
  auto impl = impl_;
  co_await impl->serial.run(impl->sendJPEGFrame(windowID, std::move(jpeg), width, height));
}

Task<std::vector<std::string>> WebSocketServer::eventsAfterSeq(std::int64_t seq) {
  auto impl = impl_;
  co_return co_await impl->serial.run([](std::shared_ptr<Impl> state, std::int64_t after) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [number, data] : state->eventBuffer) {
      if (number > after) out.push_back(*data);
    }
    co_return out;
  }(impl, seq));
}

void WebSocketServer::setDisconnectObserver(std::function<void(std::string clientId)> observer) {
  impl_->disconnectObserver = std::move(observer);
}

Task<std::optional<std::string>> WebSocketServer::peerAddress(std::string clientId) {
  auto impl = impl_;
  co_return co_await impl->serial.run([](std::shared_ptr<Impl> state, std::string id) -> Task<std::optional<std::string>> {
    auto it = state->wsChannels.find(id);
    if (it == state->wsChannels.end()) co_return std::nullopt;
    co_return it->second.connection->peerAddress();
  }(impl, std::move(clientId)));
}

Task<std::vector<std::string>> WebSocketServer::registeredClients() {
  auto impl = impl_;
  co_return co_await impl->serial.run([](std::shared_ptr<Impl> state) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [id, entry] : state->wsChannels) out.push_back(id);
    co_return out;
  }(impl));
}

Task<void> WebSocketServer::stop() {
  auto impl = impl_;
  co_await impl->serial.run(impl->stop());
}

std::uint16_t WebSocketServer::port() const { return impl_->boundPort.load(); }

}  // namespace corvane
