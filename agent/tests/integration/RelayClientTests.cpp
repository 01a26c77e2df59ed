#include "CorvaneAgent/RelayClient.h"

#include <fstream>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "CorvaneAgent/MessageRouter.h"
#include "tests/IgnoringDelegate.h"
#include "CorvaneAgent/ProtocolMessages.h"
#include "CorvaneAgent/TLSContext.h"
#include "CorvaneAgent/TLSManager.h"

namespace corvane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- address --------------------------------------------------------------------

TEST(RelayAddressTest, BuildsTheAgentAddressFromTheRelayURL) {
  using F = RelayAddressResult::Failure;
  struct Case {
    std::string url;
    std::string deviceId;
    RelayAddressResult expected;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example.net", "abc", {F::none, {true, "relay.example.net", 443, "relay.example.net", "/agent?deviceId=abc"}}},
      {"ws://127.0.0.1:9000/some/path?x=1&y=2#frag", "abc",
       {F::none, {false, "127.0.0.1", 9000, "127.0.0.1:9000", "/agent?deviceId=abc"}}},
      {"WSS://user:pw@relay.example.net:443/", "A-z_0.9~", {F::none, {true, "relay.example.net", 443, "relay.example.net", "/agent?deviceId=A-z_0.9~"}}},
      {"ws://[::1]:8080", "a b/c?d&e=f%\xC3\xBC", {F::none, {false, "::1", 8080, "[::1]:8080", "/agent?deviceId=a%20b%2Fc%3Fd%26e%3Df%25%C3%BC"}}},
      {"wss://[::1]", "x", {F::none, {true, "::1", 443, "[::1]", "/agent?deviceId=x"}}},
      {"https://relay.example.net", "x", {F::unsupportedScheme, {}}},
      {"relay.example.net", "x", {F::invalidURL, {}}},
      {"wss://", "x", {F::invalidURL, {}}},
      {"wss://:443", "x", {F::invalidURL, {}}},
      {"wss://host:0", "x", {F::invalidURL, {}}},
      {"wss://host:65536", "x", {F::invalidURL, {}}},
      {"wss://host:12ab", "x", {F::invalidURL, {}}},
      {"wss://ho st", "x", {F::invalidURL, {}}},
      {"wss://[::1", "x", {F::invalidURL, {}}},
      {"wss://[::1]x", "x", {F::invalidURL, {}}},
      {"wss://a:1:2", "x", {F::invalidURL, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayAddress(c.url, c.deviceId), c.expected) << c.url;
  }
}

// ---- a relay stand-in -------------------------------------------------------------

struct Message {
  bool text;
  std::string data;
  bool operator==(const Message&) const = default;
};

struct StandInState {
  explicit StandInState(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  bool dropOnAccept = false;
  std::vector<Clock::time_point> acceptTimes;
  std::vector<std::string> targets;
  std::vector<std::string> hosts;
  std::vector<Message> received;
  int tlsFailures = 0;
  int openLinks = 0;
  std::function<void(std::vector<Message>)> sendToLatest;
  std::vector<std::function<void()>> closers;
};

template <typename WS>
Task<void> serveLink(std::shared_ptr<StandInState> s, std::shared_ptr<WS> ws) {
  if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
    auto [error] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (error) {
      ++s->tlsFailures;
      co_return;
    }
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [readError, ignored] =
      co_await http::async_read(ws->next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  if (readError) co_return;
  s->targets.emplace_back(request.target());
  s->hosts.emplace_back(request[http::field::host]);
  auto [acceptError] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptError) co_return;
  ++s->openLinks;
  s->closers.push_back([ws] { beast::get_lowest_layer(*ws).close(); });
  s->sendToLatest = [ws](std::vector<Message> messages) {
    asio::co_spawn(
        ws->get_executor(),
        [](std::shared_ptr<WS> ws, std::vector<Message> messages) -> Task<void> {
          for (auto& m : messages) {
            ws->text(m.text);
            auto [error, n] = co_await ws->async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
          }
        }(ws, std::move(messages)),
        asio::detached);
  };
  for (;;) {
    beast::flat_buffer in;
    auto [error, n] = co_await ws->async_read(in, asio::as_tuple(asio::use_awaitable));
    if (error) break;
    s->received.push_back({ws->got_text(), beast::buffers_to_string(in.data())});
  }
  --s->openLinks;
}

Task<void> acceptLoop(std::shared_ptr<StandInState> s) {
  for (;;) {
    auto [error, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    s->acceptTimes.push_back(Clock::now());
    if (s->dropOnAccept) continue;  // the socket closes as it goes out of scope
    auto executor = socket.get_executor();
    if (s->tls) {
      using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      asio::co_spawn(executor, serveLink(s, std::make_shared<WS>(beast::tcp_stream(std::move(socket)), *s->tls)),
                     asio::detached);
    } else {
      using WS = websocket::stream<beast::tcp_stream>;
      asio::co_spawn(executor, serveLink(s, std::make_shared<WS>(beast::tcp_stream(std::move(socket)))),
                     asio::detached);
    }
  }
}

// A relay on 127.0.0.1, port chosen by the system, stopped when destroyed.
class RelayStandIn {
 public:
  explicit RelayStandIn(asio::io_context& io, std::shared_ptr<ssl::context> tls = nullptr)
      : s_(std::make_shared<StandInState>(io)) {
    s_->tls = std::move(tls);
    asio::co_spawn(io, acceptLoop(s_), asio::detached);
  }
  ~RelayStandIn() { dropLinks(), s_->acceptor.close(); }

  std::uint16_t port() const { return s_->acceptor.local_endpoint().port(); }
  StandInState& operator*() { return *s_; }
  StandInState* operator->() { return s_.get(); }
  void dropLinks() {
    for (auto& close : s_->closers) close();
    s_->closers.clear();
  }

 private:
  std::shared_ptr<StandInState> s_;
};

// ---- a delegate that records what reaches it ----------------------------------------

class RecordingDelegate : public testing_support::IgnoringDelegate {
 public:
  std::vector<std::string> events;

  Task<void> handleAuth(std::string token, std::string clientId) override {
    events.push_back("auth " + token + " from " + clientId);
    co_return;
  }
  Task<void> handleConnectionRequest(std::string clientId, std::string, std::string,
                                     std::string connectionId) override {
    events.push_back("connectionRequest " + clientId + " from " + connectionId);
    co_return;
  }
  // "slow" takes a while, so a message received meanwhile would show up inside it.
  Task<void> handleTypeText(std::string text) override {
    events.push_back("typeText " + text + " begins");
    if (text == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    events.push_back("typeText " + text + " ends");
  }
  Task<bool> isAdmitted(std::string clientId) override {
    events.push_back("isAdmitted " + clientId);
    co_return true;
  }
};

class RelayClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Let the clients' and stand-ins' loops see that they were stopped.
    work_.reset();
    io_.run_for(500ms);
  }

  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.run_one_for(10ms);
    }
    return true;
  }

  void runFor(std::chrono::milliseconds duration) {
    auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) io_.run_one_for(5ms);
  }

  template <typename T>
  T await(Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      result = std::move(value);
    });
    EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
    if (failure) std::rethrow_exception(failure);
    return *result;
  }

  void await(Task<void> task) {
    bool finished = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr) { finished = true; });
    EXPECT_TRUE(runUntil([&] { return finished; }));
  }

  std::unique_ptr<RelayClient> makeClient(RelayClientOptions options = fastOptions()) {
    auto client = std::make_unique<RelayClient>(io_.get_executor(), std::move(options));
    client->setLinkObserver([this](bool up) { linkEvents_.push_back(up); });
    return client;
  }

  static RelayClientOptions fastOptions() {
    RelayClientOptions options;
    options.heartbeatInterval = 1h;
    options.reconnectBaseDelay = 20ms;
    options.reconnectMaxDelay = 80ms;
    return options;
  }

  static std::string text(std::string_view type, std::string_view field, std::string_view value) {
    return "{\"type\":\"" + std::string(type) + "\",\"" + std::string(field) + "\":\"" + std::string(value) + "\"}";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  RecordingDelegate delegate_;
  std::vector<bool> linkEvents_;
};

TEST_F(RelayClientTest, ExchangesMessagesWithTheRelay) {
  RelayStandIn relay(io_);
  auto client = makeClient();
  EXPECT_FALSE(await(client->isConnected()));
  await(client->sendJSON("{\"type\":\"early\"}"));  // nothing to send it on yet

  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/base?old=1";
  await(client->connect({url, "dev 1/\xC3\xBC"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 1; }));
  EXPECT_EQ(linkEvents_, std::vector<bool>{true});
  EXPECT_TRUE(await(client->isConnected()));
  EXPECT_EQ(relay->targets, std::vector<std::string>{"/agent?deviceId=dev%201%2F%C3%BC"});
  EXPECT_EQ(relay->hosts, std::vector<std::string>{"127.0.0.1:" + std::to_string(relay.port())});

  // Routed under "relay", one after another; binary and undecodable text
  // reach no delegate operation.
  relay->sendToLatest({{true, text("typeText", "text", "slow")},
                       {false, "\x01\x02"},
                       {true, "not json"},
                       {true, text("auth", "token", "t0k")},
                       {true, text("typeText", "text", "fast")}});
  ASSERT_TRUE(runUntil([&] { return delegate_.events.size() == 7; }));
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"isAdmitted relay", "typeText slow begins",
                                                        "typeText slow ends", "auth t0k from relay",
                                                        "isAdmitted relay", "typeText fast begins",
                                                        "typeText fast ends"}));

  await(client->sendJSON("{\"type\":\"windowList\"}"));
  await(client->sendBinary(Bytes{0, 1, 2, 255}));
  await(client->sendJSON("{\"bad\":\"\xC3\"}"));  // not UTF-8: sent as empty text
  ASSERT_TRUE(runUntil([&] { return relay->received.size() == 3; }));
  EXPECT_EQ(relay->received, (std::vector<Message>{{true, "{\"type\":\"windowList\"}"},
                                                   {false, std::string("\x00\x01\x02\xFF", 4)},
                                                   {true, ""}}));
}

TEST_F(RelayClientTest, ReconnectsAfterTheLinkIsLostAndDropsSendsMeanwhile) {
  RelayStandIn relay(io_);
  RelayClientOptions options = fastOptions();
  options.reconnectBaseDelay = 300ms;
  auto client = makeClient(options);
  await(client->connect({"ws://127.0.0.1:" + std::to_string(relay.port()), "dev"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 1; }));

  relay.dropLinks();
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 2; }));
  EXPECT_FALSE(await(client->isConnected()));
  await(client->sendJSON("{\"type\":\"lost\"}"));
  await(client->sendBinary(Bytes{9}));

  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 3; }));
  EXPECT_EQ(linkEvents_, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(await(client->isConnected()));
  EXPECT_EQ(relay->targets, (std::vector<std::string>{"/agent?deviceId=dev", "/agent?deviceId=dev"}));
  await(client->sendJSON("{\"type\":\"after\"}"));
  ASSERT_TRUE(runUntil([&] { return !relay->received.empty(); }));
  runFor(50ms);
  EXPECT_EQ(relay->received, (std::vector<Message>{{true, "{\"type\":\"after\"}"}}));

  // Messages still reach the router on the new link.
  relay->sendToLatest({{true, text("auth", "token", "again")}});
  ASSERT_TRUE(runUntil([&] { return !delegate_.events.empty(); }));
  EXPECT_EQ(delegate_.events, std::vector<std::string>{"auth again from relay"});

  // A new connect closes the old link, which goes down without a reconnect.
  RelayStandIn other(io_);
  await(client->connect({"ws://127.0.0.1:" + std::to_string(other.port()), "dev2"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 5; }));
  EXPECT_EQ(linkEvents_, (std::vector<bool>{true, false, true, false, true}));
  ASSERT_TRUE(runUntil([&] { return relay->openLinks == 0; }));
  runFor(400ms);
  EXPECT_EQ(relay->acceptTimes.size(), 2u);
  EXPECT_EQ(other->targets, std::vector<std::string>{"/agent?deviceId=dev2"});
}

TEST_F(RelayClientTest, SendsHeartbeatsAfterEachInterval) {
  RelayStandIn relay(io_);
  RelayClientOptions options = fastOptions();
  options.heartbeatInterval = 150ms;
  auto client = makeClient(options);
  await(client->connect({"ws://127.0.0.1:" + std::to_string(relay.port()), "dev"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 1; }));
  auto up = Clock::now();

  ASSERT_TRUE(runUntil([&] { return !relay->received.empty(); }));
  EXPECT_GE(Clock::now() - up, 140ms);  // none at once
  ASSERT_TRUE(runUntil([&] { return relay->received.size() == 3; }));
  EXPECT_GE(Clock::now() - up, 440ms);
  const Message heartbeat{true, encodeJSON(ClientMessage{ClientMessage::Heartbeat{}})};
  EXPECT_EQ(heartbeat.data, "{\"type\":\"heartbeat\"}");
  EXPECT_EQ(relay->received, (std::vector<Message>{heartbeat, heartbeat, heartbeat}));
}

TEST_F(RelayClientTest, BacksOffBetweenFailedAttempts) {
  RelayStandIn relay(io_);
  relay->dropOnAccept = true;
  RelayClientOptions options = fastOptions();
  options.reconnectBaseDelay = 50ms;
  options.reconnectMaxDelay = 200ms;
  auto client = makeClient(options);
  await(client->connect({"ws://127.0.0.1:" + std::to_string(relay.port()), "dev"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return relay->acceptTimes.size() == 6; }));
  const std::vector<std::chrono::milliseconds> minimumGaps = {50ms, 100ms, 200ms, 200ms, 200ms};
  for (std::size_t i = 0; i < minimumGaps.size(); ++i) {
    EXPECT_GE(relay->acceptTimes[i + 1] - relay->acceptTimes[i], minimumGaps[i]) << "attempt " << i + 1;
  }
  EXPECT_TRUE(linkEvents_.empty());
  EXPECT_FALSE(await(client->isConnected()));
}

class RelayClientTLSTest : public RelayClientTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A relay certificate for the name "localhost" only.
    ASSERT_EQ(runProgram("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days",
                          "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                         true),
              0);
    auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    tls_ = makeServerSSLContext({read(dir_ / "cert.pem"), read(dir_ / "key.pem"), {"http/1.1"}});
  }
  void TearDown() override {
    RelayClientTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  RelayClientOptions trustingOptions() {
    RelayClientOptions options = fastOptions();
    options.extraCAFile = dir_ / "cert.pem";
    options.reconnectBaseDelay = 1h;
    return options;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ssl::context> tls_;
};

TEST_F(RelayClientTLSTest, VerifiesTheRelayCertificateAndName) {
  RelayStandIn relay(io_, tls_);
  const std::string port = std::to_string(relay.port());

  auto trusting = makeClient(trustingOptions());
  await(trusting->connect({"wss://localhost:" + port + "/x", "dev"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return linkEvents_.size() == 1; }));
  EXPECT_EQ(relay->targets, std::vector<std::string>{"/agent?deviceId=dev"});
  EXPECT_EQ(relay->hosts, std::vector<std::string>{"localhost:" + port});
  relay->sendToLatest({{true, text("auth", "token", "secure")}});
  await(trusting->sendJSON("{\"type\":\"hello\"}"));
  ASSERT_TRUE(runUntil([&] { return !delegate_.events.empty() && !relay->received.empty(); }));
  EXPECT_EQ(delegate_.events, std::vector<std::string>{"auth secure from relay"});
  EXPECT_EQ(relay->received, (std::vector<Message>{{true, "{\"type\":\"hello\"}"}}));

  // The right certificate under another name, and a certificate the system
  // does not trust, are both refused.
  auto wrongName = makeClient(trustingOptions());
  await(wrongName->connect({"wss://127.0.0.1:" + port, "dev"}, delegate_));
  RelayClientOptions systemOnly = trustingOptions();
  systemOnly.extraCAFile.reset();
  auto untrusting = makeClient(systemOnly);
  await(untrusting->connect({"wss://localhost:" + port, "dev"}, delegate_));
  ASSERT_TRUE(runUntil([&] { return relay->tlsFailures == 2; }));
  runFor(100ms);
  EXPECT_FALSE(await(wrongName->isConnected()));
  EXPECT_FALSE(await(untrusting->isConnected()));
  EXPECT_EQ(linkEvents_, std::vector<bool>{true});
  EXPECT_EQ(relay->targets.size(), 1u);
}

}  // namespace
}  // namespace corvane
