#include "CorvaneAgent/RelayClient.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/MessageRouter.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace corvane {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kTag = "RelayClient";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(60);

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t min;
    std::uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

struct Outgoing {
  bool text = true;
  std::string data;
};

// One WebSocket connection to the relay, plain or over TLS.
class Link {
 public:
  virtual ~Link() = default;
  // Resolves, connects and completes the TLS and WebSocket handshakes.
  // Throws boost::system::system_error.
  virtual Task<void> open(RelayAddress address) = 0;
  // The next message: whether it is text, and its bytes.
  virtual Task<std::pair<bool, std::string>> read() = 0;
  virtual Task<void> write(const Outgoing& message) = 0;
  // The closing handshake with "going away".
  virtual Task<void> closeGracefully() = 0;
  // Ends everything at once; pending operations complete with an error.
  virtual void close() = 0;
};

template <typename NextLayer>
class WebSocketLink final : public Link {
 public:
  template <typename... Args>
  explicit WebSocketLink(const Executor& executor, Args&&... args)
      : resolver_(executor), ws_(executor, std::forward<Args>(args)...) {}

  Task<void> open(RelayAddress address) override {
    auto endpoints =
        co_await resolver_.async_resolve(address.host, std::to_string(address.port), asio::use_awaitable);
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(kConnectTimeout);
    co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
    if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
      SSL* native = ws_.next_layer().native_handle();
      boost::system::error_code notIP;
      asio::ip::make_address(address.host, notIP);
      if (notIP) {
        // A host name: sent as SNI and matched against the certificate's names.
        if (SSL_set_tlsext_host_name(native, address.host.c_str()) != 1 ||
            SSL_set1_host(native, address.host.c_str()) != 1) {
          throw boost::system::system_error(asio::error::invalid_argument, "cannot set the host name");
        }
      } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), address.host.c_str()) != 1) {
        throw boost::system::system_error(asio::error::invalid_argument, "cannot set the host address");
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    tcpStream.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kConnectTimeout;
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    co_await ws_.async_handshake(address.hostHeader, address.target, asio::use_awaitable);
  }

  Task<std::pair<bool, std::string>> read() override {
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    co_return std::pair<bool, std::string>{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
  }

  Task<void> write(const Outgoing& message) override {
    ws_.text(message.text);
    co_await ws_.async_write(asio::buffer(message.data), asio::use_awaitable);
  }

  Task<void> closeGracefully() override {
    co_await ws_.async_close(websocket::close_code::going_away, asio::use_awaitable);
  }

  void close() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

// ---- address --------------------------------------------------------------------

RelayAddressResult relayAddress(std::string_view url, std::string_view deviceId) {
  RelayAddressResult invalid{RelayAddressResult::Failure::invalidURL, {}};
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return invalid;
  }
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return invalid;
  std::string scheme;
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid;
    scheme += static_cast<char>(std::tolower(c));
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return invalid;

  RelayAddress address;
  std::string_view portText;
  bool bracketed = false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    address.host = std::string(authority.substr(1, close - 1));
    boost::system::error_code error;
    asio::ip::make_address_v6(address.host, error);
    if (error) return invalid;
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid;
      portText = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    for (unsigned char c : address.host) {
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return invalid;
    }
  }
  if (address.host.empty()) return invalid;

  std::uint16_t defaultPort = scheme == "wss" ? 443 : 80;
  if (portText.empty()) {
    address.port = defaultPort;
  } else {
    if (portText.size() > 5) return invalid;
    unsigned value = 0;
    for (unsigned char c : portText) {
      if (!std::isdigit(c)) return invalid;
      value = value * 10 + (c - '0');
    }
    if (value == 0 || value > 65535) return invalid;
    address.port = static_cast<std::uint16_t>(value);
  }
  if (scheme != "ws" && scheme != "wss") return {RelayAddressResult::Failure::unsupportedScheme, {}};

  address.secure = scheme == "wss";
  address.hostHeader = bracketed ? "[" + address.host + "]" : address.host;
  if (address.port != defaultPort) address.hostHeader += ":" + std::to_string(address.port);
  address.target = "/agent?deviceId=" + percentEncode(deviceId);
  return {RelayAddressResult::Failure::none, std::move(address)};
}

// ---- client ---------------------------------------------------------------------

// All fields are touched on the strand only. Every loop holds the Impl alive
// and ends once its link is closed or the client is stopped.
struct RelayClient::Impl : std::enable_shared_from_this<RelayClient::Impl> {
  // One attempt at a link and everything that belongs to it.
  struct LinkState {
    std::shared_ptr<Link> link;
    bool up = false;
    bool closed = false;
    bool writing = false;
    std::deque<Outgoing> queue;
    std::optional<asio::steady_timer> heartbeatTimer;
  };

  Impl(Executor executor, RelayClientOptions opts) : serial(executor), options(std::move(opts)) {
    tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(tlsContext.native_handle(), TLS1_2_VERSION);
    tlsContext.set_default_verify_paths();
    if (options.extraCAFile) tlsContext.load_verify_file(options.extraCAFile->string());
    tlsContext.set_verify_mode(ssl::verify_peer);
  }

  std::shared_ptr<Link> makeLink(bool secure) {
    if (secure) {
      return std::make_shared<WebSocketLink<beast::ssl_stream<beast::tcp_stream>>>(serial.executor(), tlsContext);
    }
    return std::make_shared<WebSocketLink<beast::tcp_stream>>(serial.executor());
  }

  void notify(bool connected) {
    if (observer) observer(connected);
  }

  // Ends the link. With `reason`, the loss is logged; a link ended on purpose
  // says goodbye when it can.
  void closeLink(std::shared_ptr<LinkState> state, std::optional<std::string> reason) {
    if (state->closed) return;
    state->closed = true;
    if (current == state) current.reset();
    if (reason) logLine(kTag, "Disconnected: " + *reason);
    bool wasUp = state->up;
    state->up = false;
    state->queue.clear();
    if (state->heartbeatTimer) state->heartbeatTimer->cancel();
    if (wasUp && !reason && !state->writing) {
      asio::co_spawn(
          serial.executor(),
          [link = state->link]() -> Task<void> {
            try {
              co_await link->closeGracefully();
            } catch (const std::exception&) {
            }
            link->close();
          },
          asio::detached);
    } else {
      state->link->close();
    }
    if (wasUp) notify(false);
  }

  void disconnect() {
    ++generation;
    if (current) closeLink(current, std::nullopt);
    if (reconnectTimer) reconnectTimer->cancel();
  }

  void enqueue(const std::shared_ptr<LinkState>& state, Outgoing message) {
    if (!message.text && state->queue.size() >= options.maxQueuedMessages) return;
    state->queue.push_back(std::move(message));
    if (state->writing) return;
    state->writing = true;
    asio::co_spawn(serial.executor(), writeLoop(shared_from_this(), state), asio::detached);
  }

  static Task<void> writeLoop(std::shared_ptr<Impl> self, std::shared_ptr<LinkState> state) {
    while (!state->closed && !state->queue.empty()) {
      Outgoing message = std::move(state->queue.front());
      state->queue.pop_front();
      try {
        co_await state->link->write(message);
      } catch (const boost::system::system_error& error) {
        state->writing = false;
        self->closeLink(state, error.code().message());
        co_return;
      }
    }
    state->writing = false;
  }

  static Task<void> heartbeatLoop(std::shared_ptr<Impl> self, std::shared_ptr<LinkState> state) {
    state->heartbeatTimer.emplace(self->serial.executor());
    while (!state->closed) {
      state->heartbeatTimer->expires_after(self->options.heartbeatInterval);
      co_await state->heartbeatTimer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (state->closed) break;
      std::string json;
      try {
        json = encodeJSON(ClientMessage{ClientMessage::Heartbeat{}});
      } catch (const std::exception& error) {
        self->closeLink(state, std::string(error.what()));
        break;
      }
      self->enqueue(state, Outgoing{true, std::move(json)});
    }
  }

  // One link from opening to loss. Returns whether it came up.
  static Task<bool> runLink(std::shared_ptr<Impl> self, RelayAddress address) {
    auto state = std::make_shared<LinkState>();
    state->link = self->makeLink(address.secure);
    self->current = state;
    try {
      co_await state->link->open(address);
    } catch (const boost::system::system_error& error) {
      self->closeLink(state, state->closed ? std::nullopt : std::optional(error.code().message()));
      co_return false;
    }
    if (state->closed) co_return false;
    state->up = true;
    logLine(kTag, std::string("Connected to ") + (address.secure ? "wss://" : "ws://") + address.hostHeader);
    self->notify(true);
    if (state->closed) co_return true;  // the observer may have ended it
    asio::co_spawn(self->serial.executor(), heartbeatLoop(self, state), asio::detached);

    while (!state->closed) {
      std::pair<bool, std::string> message;
      try {
        message = co_await state->link->read();
      } catch (const boost::system::system_error& error) {
        self->closeLink(state, error.code().message());
        break;
      }
      // Binary messages from the relay carry nothing for the agent.
      if (message.first && self->delegate != nullptr && !state->closed) {
        co_await MessageRouter::route(std::move(message.second), "relay", *self->delegate);
      }
    }
    co_return true;
  }

  static Task<void> linkLoop(std::shared_ptr<Impl> self, std::uint64_t myGeneration, RelayAddress address) {
    auto delay = self->options.reconnectBaseDelay;
    while (!self->stopped && myGeneration == self->generation) {
      bool cameUp = co_await runLink(self, address);
      if (self->stopped || myGeneration != self->generation) break;
      if (cameUp) delay = self->options.reconnectBaseDelay;
      logLine(kTag, "Reconnecting in " + std::to_string(delay.count()) + " ms");
      self->reconnectTimer.emplace(self->serial.executor());
      self->reconnectTimer->expires_after(delay);
      co_await self->reconnectTimer->async_wait(asio::as_tuple(asio::use_awaitable));
      delay = std::min(delay * 2, self->options.reconnectMaxDelay);
    }
  }

  void send(Outgoing message) {
    if (!current || !current->up) return;
    enqueue(current, std::move(message));
  }

  SerialExecutor serial;
  RelayClientOptions options;
  ssl::context tlsContext{ssl::context::tls_client};
  std::uint64_t generation = 0;
  bool stopped = false;
  MessageRouterDelegate* delegate = nullptr;
  std::shared_ptr<LinkState> current;
  std::optional<asio::steady_timer> reconnectTimer;
  std::function<void(bool)> observer;
};

RelayClient::RelayClient(Executor executor, RelayClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

RelayClient::~RelayClient() {
  asio::post(impl_->serial.executor(), [impl = impl_] {
    impl->stopped = true;
    impl->observer = nullptr;
    impl->delegate = nullptr;
    impl->disconnect();
  });
}

const Executor& RelayClient::executor() const { return impl_->serial.executor(); }

Task<void> RelayClient::connect(RelayConfig config, MessageRouterDelegate& delegate) {
  return impl_->serial.run([](std::shared_ptr<Impl> impl, RelayConfig config,
                              MessageRouterDelegate* delegate) -> Task<void> {
    impl->disconnect();
    impl->delegate = delegate;
    RelayAddressResult result = relayAddress(config.url, config.deviceId);
    if (result.failure == RelayAddressResult::Failure::invalidURL) {
      logLine(kTag, "Invalid URL: " + config.url);
      co_return;
    }
    if (result.failure == RelayAddressResult::Failure::unsupportedScheme) {
      logLine(kTag, "Failed to construct relay URL");
      co_return;
    }
    asio::co_spawn(impl->serial.executor(), Impl::linkLoop(impl, impl->generation, std::move(result.address)),
                   asio::detached);
  }(impl_, std::move(config), &delegate));
}

Task<bool> RelayClient::isConnected() {
  return impl_->serial.run([](std::shared_ptr<Impl> impl) -> Task<bool> {
    co_return impl->current != nullptr && impl->current->up;
  }(impl_));
}

Task<void> RelayClient::sendJSON(std::string json) {
  return impl_->serial.run([](std::shared_ptr<Impl> impl, std::string json) -> Task<void> {
    if (!isValidUTF8(json)) json.clear();
    impl->send(Outgoing{true, std::move(json)});
    co_return;
  }(impl_, std::move(json)));
}

Task<void> RelayClient::sendBinary(Bytes frame) {
  return impl_->serial.run([](std::shared_ptr<Impl> impl, Bytes frame) -> Task<void> {
    impl->send(Outgoing{false, std::string(frame.begin(), frame.end())});
    co_return;
  }(impl_, std::move(frame)));
}

void RelayClient::setLinkObserver(std::function<void(bool connected)> observer) {
  asio::post(impl_->serial.executor(),
             [impl = impl_, observer = std::move(observer)]() mutable { impl->observer = std::move(observer); });
}

}  // namespace corvane
