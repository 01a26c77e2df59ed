// The listener over real sockets on 127.0.0.1: HTTP, the WebSocket upgrade,
// routing, admission, numbering, frames, control frames, the limits on slow
// and idle peers, and TLS with a freshly made certificate.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "CorvaneAgent/JSONCoding.h"
#include "CorvaneAgent/MessageRouter.h"
#include "tests/IgnoringDelegate.h"
#include "CorvaneAgent/WebSocketServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

template <class T>
T await(std::future<T> future) {
  if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

// The error the operation ended with, or none.
template <class T>
beast::error_code errorOf(std::future<T> future) {
  try {
    await(std::move(future));
    return {};
  } catch (const boost::system::system_error& error) {
    return error.code();
  }
}

// Waits until `condition` holds, checking every few milliseconds.
template <class F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Records every "auth" the router hands over, with the connection's id, and
// admits the connection when the token says so, as the session manager
// does while it handles the connection's first message.
class RecordingDelegate : public testing_support::IgnoringDelegate {
 public:
  struct Call {
    std::string token;
    std::string clientId;
  };
  WebSocketServer* server = nullptr;

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
    return calls_;
  }

  Task<void> handleAuth(std::string token, std::string clientId) override {
    if (token == "admit-me") co_await server->admitClient(clientId);
    std::lock_guard lock(mutex_);
    calls_.push_back({token, clientId});
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

std::string authJSON(const std::string& token) { return R"({"type":"auth","token":")" + token + R"("})"; }

ServerMessage sessionEnding(std::string reason) {
  return ServerMessage{ServerMessage::SessionEnding{std::move(reason), true}};
}

// A self-signed EC certificate made once for the whole program.
struct TestCertificate {
  fs::path dir;
  ServerTLSConfig config;

  static const TestCertificate& get() {
    static TestCertificate certificate = make();
    return certificate;
  }

 private:
  static TestCertificate make() {
    TestCertificate out;
    out.dir = fs::temp_directory_path() / ("corvane-wss-cert-" + std::to_string(std::random_device{}()));
    fs::create_directories(out.dir);
    std::string command = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                          (out.dir / "key.pem").string() + "' -out '" + (out.dir / "cert.pem").string() +
                          "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    auto slurp = [](const fs::path& path) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    out.config = {slurp(out.dir / "cert.pem"), slurp(out.dir / "key.pem"), {"http/1.1"}};
    fs::remove_all(out.dir);
    return out;
  }
};

class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("corvane-wss-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "web");
    std::ofstream(root / "web" / "index.html") << "<html>home</html>";
    for (int i = 0; i < 2; ++i) serverThreads.emplace_back([this] { serverIo.run(); });
    clientThread = std::thread([this] { clientIo.run(); });
  }

  void TearDown() override {
    if (server) {
      asio::co_spawn(serverIo, server->stop(), asio::use_future).wait_for(kWait);
      server.reset();
    }
    serverWork.reset();
    serverIo.stop();
    for (auto& thread : serverThreads) thread.join();
    clientWork.reset();
    clientIo.stop();
    clientThread.join();
    fs::remove_all(root);
  }

  void startServer(WebSocketServerOptions options = {}, std::optional<ServerTLSConfig> tls = std::nullopt,
                   std::function<void(std::string)> onDisconnect = {}) {
    options.bindAddress = "127.0.0.1";
    server = std::make_unique<WebSocketServer>(serverIo.get_executor(), options);
    if (onDisconnect) server->setDisconnectObserver(std::move(onDisconnect));
    delegate.server = server.get();
    run(server->start(0, std::move(tls), root / "web", std::nullopt, "4821", delegate));
  }

  template <class T>
  T run(Task<T> task) {
    return await(asio::co_spawn(serverIo, std::move(task), asio::use_future));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  tcp::socket connectSocket(int receiveBuffer = 0) {
    tcp::socket socket(clientIo);
    socket.open(tcp::v4());
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    await(socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server->port()}, asio::use_future));
    return socket;
  }

  using Ws = websocket::stream<beast::tcp_stream>;

  std::unique_ptr<Ws> openWs(std::string target = "/", std::optional<std::string> origin = std::nullopt,
                             int receiveBuffer = 0) {
    auto ws = std::make_unique<Ws>(connectSocket(receiveBuffer));
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(http::field::origin, *origin);
    }));
    ws->read_message_max(64 << 20);
    await(ws->async_handshake(host(), target, asio::use_future));
    return ws;
  }

  // Connects and has the server admit the connection; returns its id.
  std::string admit(Ws& ws) {
    std::size_t before = delegate.calls().size();
    await(ws.async_write(asio::buffer(authJSON("admit-me")), asio::use_future));
    auto calls = delegate.waitForCalls(before + 1);
    if (calls.size() <= before) throw std::runtime_error("not routed");
    return calls.back().clientId;
  }

  std::string readText(Ws& ws) {
    beast::flat_buffer buffer;
    await(ws.async_read(buffer, asio::use_future));
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  http::response<http::string_body> httpExchange(http::request<http::string_body> request) {
    beast::tcp_stream stream(connectSocket());
    request.prepare_payload();
    await(http::async_write(stream, request, asio::use_future));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    await(http::async_read(stream, buffer, response, asio::use_future));
    return response;
  }

  // Sends raw bytes and returns everything the server sends until it closes.
  std::string rawExchange(tcp::socket& socket, const std::string& bytes) {
    if (!bytes.empty()) await(asio::async_write(socket, asio::buffer(bytes), asio::use_future));
    std::string received;
    std::array<char, 4096> chunk;
    for (;;) {
      try {
        std::size_t size = await(socket.async_read_some(asio::buffer(chunk), asio::use_future));
        received.append(chunk.data(), size);
      } catch (const boost::system::system_error&) {
        return received;
      }
    }
  }

  fs::path root;
  RecordingDelegate delegate;
  asio::io_context serverIo;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serverWork{serverIo.get_executor()};
  std::vector<std::thread> serverThreads;
  asio::io_context clientIo;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> clientWork{clientIo.get_executor()};
  std::thread clientThread;
  std::unique_ptr<WebSocketServer> server;
};

TEST_F(WebSocketServerTest, AnswersPlainRequestsWithTheFileHandler) {
  startServer();
  struct Case {
    http::verb method;
    std::string target;
    std::string hostHeader;
    unsigned status;
    std::string body;
  };
  const std::string local = "localhost:" + std::to_string(server->port());
  const std::vector<Case> cases = {
      {http::verb::get, "/", host(), 200, "<html>home</html>"},
      {http::verb::post, "/index.html?x=1", host(), 200, "<html>home</html>"},
      {http::verb::get, "/missing.js", host(), 404, "Not Found"},
      {http::verb::get, "/auto-token", local, 200, "4821"},
      {http::verb::get, "/auto-token", "attacker.example:" + std::to_string(server->port()), 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.hostHeader);
    http::request<http::string_body> request{c.method, c.target, 11};
    request.set(http::field::host, c.hostHeader);
    if (c.method == http::verb::post) request.body() = "ignored";
    auto response = httpExchange(std::move(request));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body.size()));
  }

  tcp::socket malformed = connectSocket();
  EXPECT_TRUE(rawExchange(malformed, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));
}

TEST_F(WebSocketServerTest, KeepsAliveAndAnswersPipelinedRequestsInOrder) {
  startServer();
  tcp::socket socket = connectSocket();
  std::string reply = rawExchange(socket,
                                  "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = reply.find("404 Not Found");
  auto second = reply.find("<html>home</html>");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(WebSocketServerTest, UpgradesOnAnyPathAndRoutesWithTheConnectionsId) {
  startServer();
  std::vector<std::unique_ptr<Ws>> clients;
  for (std::string target : {"/", "/ws?token=abc", "/any/path?x=1&y=2"}) {
    clients.push_back(openWs(target));
    await(clients.back()->async_write(asio::buffer(authJSON(target)), asio::use_future));
  }
  auto calls = delegate.waitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> ids;
  const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  for (const auto& call : calls) {
    EXPECT_TRUE(std::regex_match(call.clientId, uuid)) << call.clientId;
    ids.insert(call.clientId);
    EXPECT_EQ(run(server->peerAddress(call.clientId)), std::optional<std::string>("127.0.0.1"));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(run(server->peerAddress("no-such-client")), std::nullopt);
}

TEST_F(WebSocketServerTest, ReassemblesFragmentsAndIgnoresBinaryMessages) {
  startServer();
  auto ws = openWs();
  const std::string text = authJSON("fragmented");
  await(ws->async_write_some(false, asio::buffer(text.substr(0, 10)), asio::use_future));
  await(ws->async_write_some(false, asio::buffer(text.substr(10, 5)), asio::use_future));
  await(ws->async_write_some(true, asio::buffer(text.substr(15)), asio::use_future));
  ws->binary(true);
  await(ws->async_write(asio::buffer(authJSON("binary")), asio::use_future));
  ws->binary(false);
  await(ws->async_write(asio::buffer(authJSON("last")), asio::use_future));
  auto calls = delegate.waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].token, "fragmented");
  EXPECT_EQ(calls[1].token, "last");
}

TEST_F(WebSocketServerTest, DeliversSessionDataOnlyToAdmittedConnections) {
  startServer();
  auto admitted = openWs();
  auto waiting = openWs();
  // Admission happens while the router handles the connection's very first
  // message, so registration must already be complete by then.
  std::string admittedId = admit(*admitted);
  await(waiting->async_write(asio::buffer(authJSON("just-waiting")), asio::use_future));
  std::string waitingId = delegate.waitForCalls(2).back().clientId;

  run(server->sendJSON(sessionEnding("broadcast")));
  run(server->sendJPEGFrame(3, Bytes{0xFF, 0xD8}, 1, 1));
  run(server->sendJSON(sessionEnding("addressed"), waitingId));
  run(server->sendJSON(sessionEnding("unknown"), "no-such-client"));

  EXPECT_EQ(readText(*admitted), encodeJSON(sessionEnding("broadcast")));
  beast::flat_buffer frame;
  await(admitted->async_read(frame, asio::use_future));
  EXPECT_TRUE(admitted->got_binary());
  // The first thing the waiting connection sees is the message addressed to it.
  EXPECT_EQ(readText(*waiting), encodeJSON(sessionEnding("addressed")));
}

TEST_F(WebSocketServerTest, NumbersAndKeepsTheLast500Messages) {
  startServer();
  for (int i = 1; i <= 501; ++i) run(server->sendJSON(sessionEnding(std::to_string(i))));
  auto all = run(server->eventsAfterSeq(0));
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), encodeJSON(sessionEnding("2")));
  EXPECT_EQ(all.back(), encodeJSON(sessionEnding("501")));
  EXPECT_EQ(run(server->eventsAfterSeq(-1)).size(), 500u);
  EXPECT_TRUE(run(server->eventsAfterSeq(501)).empty());
  EXPECT_EQ(run(server->eventsAfterSeq(499)),
            (std::vector<std::string>{encodeJSON(sessionEnding("500")), encodeJSON(sessionEnding("501"))}));

  WindowInfo broken;
  broken.frame.x = std::numeric_limits<double>::quiet_NaN();
  ServerMessage unencodable{ServerMessage::WindowList{"macos", {broken}}};
  EXPECT_THROW(run(server->sendJSON(unencodable)), EncodingError);
  run(server->sendJSON(sessionEnding("502")));
  EXPECT_EQ(run(server->eventsAfterSeq(501)), std::vector<std::string>{encodeJSON(sessionEnding("502"))});
  EXPECT_EQ(run(server->eventsAfterSeq(0)).size(), 500u);
}

TEST_F(WebSocketServerTest, ImageFramesCarryTheBigEndianHeader) {
  startServer();
  EXPECT_EQ(imageFrameHeader(7, 1, 0x0102030405060708ULL, 390, 844),
            (std::array<std::uint8_t, 24>{0, 0, 0, 7, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x86, 0x03, 0x4C, 0, 0,
                                          0, 0}));
  auto ws = openWs();
  admit(*ws);
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x42};
  std::uint64_t before = currentTimestampMs();
  run(server->sendJPEGFrame(7, jpeg, 390, 844));
  run(server->sendJPEGFrame(8, jpeg, 1, 2));
  std::uint64_t after = currentTimestampMs();

  for (std::uint32_t expectedSeq : {1u, 2u}) {
    beast::flat_buffer buffer;
    await(ws->async_read(buffer, asio::use_future));
    ASSERT_TRUE(ws->got_binary());
    std::string frame = beast::buffers_to_string(buffer.data());
    ASSERT_EQ(frame.size(), 24u + jpeg.size());
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
    auto number = [&](std::size_t offset, std::size_t size) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byte(offset + i);
      return value;
    };
    EXPECT_EQ(number(0, 4), expectedSeq == 1 ? 7u : 8u);
    EXPECT_EQ(number(4, 4), expectedSeq);
    EXPECT_GE(number(8, 8), before);
    EXPECT_LE(number(8, 8), after);
    EXPECT_EQ(number(16, 2), expectedSeq == 1 ? 390u : 1u);
    EXPECT_EQ(number(18, 2), expectedSeq == 1 ? 844u : 2u);
    EXPECT_EQ(number(20, 4), 0u);
    EXPECT_EQ(Bytes(frame.begin() + 24, frame.end()), jpeg);
  }
}

TEST_F(WebSocketServerTest, EchoesPingPayloadAndAnswersClose) {
  std::promise<std::string> gone;
  startServer({}, std::nullopt, [&gone](std::string id) { gone.set_value(id); });
  auto ws = openWs();
  std::string pong;
  ws->control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  await(ws->async_ping("are you there", asio::use_future));
  // Frames are handled in order: the pong is on the wire before the server
  // routes the next message.
  std::string id = admit(*ws);
  run(server->sendJSON(sessionEnding("after ping"), id));
  EXPECT_EQ(readText(*ws), encodeJSON(sessionEnding("after ping")));
  EXPECT_EQ(pong, "are you there");

  ASSERT_EQ(run(server->registeredClients()).size(), 1u);
  // Completes only once the server's own Close frame has arrived.
  await(ws->async_close(websocket::close_code::normal, asio::use_future));
  EXPECT_TRUE(eventually([&] { return run(server->registeredClients()).empty(); }));
  // The session hears of the connection's end.
  EXPECT_EQ(await(gone.get_future()), id);
}

TEST_F(WebSocketServerTest, RoutesAMessageAtTheLimitAndClosesOneByteOverWith1009) {
  startServer();
  auto ws = openWs();
  std::string id = admit(*ws);
  const std::string prefix = R"({"type":"auth","token":")";
  const std::string suffix = R"("})";
  std::string atLimit = prefix + std::string(16384 - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(atLimit.size(), 16384u);
  await(ws->async_write(asio::buffer(atLimit), asio::use_future));
  EXPECT_EQ(delegate.waitForCalls(2).size(), 2u);

  std::string overLimit = prefix + std::string(16385 - prefix.size() - suffix.size(), 'a') + suffix;
  await(ws->async_write(asio::buffer(overLimit), asio::use_future));
  beast::flat_buffer buffer;
  EXPECT_EQ(errorOf(ws->async_read(buffer, asio::use_future)), websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  EXPECT_EQ(delegate.calls().size(), 2u);
  EXPECT_TRUE(eventually([&] { return run(server->registeredClients()).empty(); }));
}

TEST_F(WebSocketServerTest, RefusesCrossOriginUpgrades) {
  startServer();
  const std::string port = std::to_string(server->port());
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://127.0.0.1:" + port, true},
      {"HTTP://127.0.0.1:" + port, true},
      {"https://127.0.0.1:" + port, true},
      {"http://evil.example:" + port, false},
      {"http://127.0.0.1:1", false},
      {"http://127.0.0.1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    if (c.allowed) {
      EXPECT_NO_THROW(openWs("/", c.origin));
    } else {
      Ws ws(connectSocket());
      ws.set_option(websocket::stream_base::decorator(
          [origin = *c.origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
      websocket::response_type response;
      EXPECT_TRUE(errorOf(ws.async_handshake(response, host(), "/", asio::use_future)));
      EXPECT_EQ(response.result_int(), 403u);
    }
  }
  EXPECT_TRUE(upgradeOriginAllowed("https://agent.local", "agent.local:443", true));
  EXPECT_FALSE(upgradeOriginAllowed("https://agent.local", "agent.local:443", false) &&
               upgradeOriginAllowed("http://agent.local", "agent.local:443", true));
  EXPECT_FALSE(upgradeOriginAllowed("http://agent.local", std::nullopt, false));
}

TEST_F(WebSocketServerTest, AHalfSentRequestTimesOutWithoutBlockingOthers) {
  WebSocketServerOptions options;
  options.requestTimeout = 300ms;
  startServer(options);
  tcp::socket stalled = connectSocket();
  await(asio::async_write(stalled, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")), asio::use_future));

  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, host());
  EXPECT_EQ(httpExchange(request).body(), "<html>home</html>");

  // The stalled connection is closed by the server, with nothing sent.
  EXPECT_EQ(rawExchange(stalled, ""), "");
}

TEST_F(WebSocketServerTest, SlowReaderLosesStaleFramesButKeepsEveryJSONMessage) {
  WebSocketServerOptions options;
  options.maxQueuedFrames = 2;
  startServer(options);
  auto ws = openWs("/", std::nullopt, 4096);
  admit(*ws);

  const Bytes jpeg(256 * 1024, 0xAB);
  constexpr int kFrames = 60;
  for (int i = 1; i <= kFrames; ++i) {
    run(server->sendJPEGFrame(1, jpeg, 1, 1));
    if (i % 6 == 0) run(server->sendJSON(sessionEnding(std::to_string(i))));
  }

  std::vector<std::uint32_t> frameSeqs;
  std::vector<std::string> texts;
  while (texts.size() < kFrames / 6 || frameSeqs.empty() || frameSeqs.back() != kFrames) {
    beast::flat_buffer buffer;
    await(ws->async_read(buffer, asio::use_future));
    std::string data = beast::buffers_to_string(buffer.data());
    if (ws->got_text()) {
      texts.push_back(data);
    } else {
      frameSeqs.push_back((std::uint32_t(std::uint8_t(data[4])) << 24) | (std::uint32_t(std::uint8_t(data[5])) << 16) |
                          (std::uint32_t(std::uint8_t(data[6])) << 8) | std::uint8_t(data[7]));
    }
  }
  ASSERT_EQ(texts.size(), std::size_t(kFrames / 6));
  for (int i = 0; i < kFrames / 6; ++i) EXPECT_EQ(texts[i], encodeJSON(sessionEnding(std::to_string((i + 1) * 6))));
  EXPECT_LT(frameSeqs.size(), std::size_t(kFrames));
  EXPECT_TRUE(std::is_sorted(frameSeqs.begin(), frameSeqs.end()));
  EXPECT_EQ(frameSeqs.back(), std::uint32_t(kFrames));
}

TEST_F(WebSocketServerTest, ClosesAConnectionWhoseJSONBacklogKeepsGrowing) {
  WebSocketServerOptions options;
  options.maxQueuedJSON = 16;
  startServer(options);
  auto ws = openWs("/", std::nullopt, 4096);
  auto healthy = openWs();
  admit(*ws);
  // Not admitted, so the flood of session data does not reach it.
  await(healthy->async_write(asio::buffer(authJSON("bystander")), asio::use_future));
  const std::string healthyId = delegate.waitForCalls(2).at(1).clientId;
  ASSERT_EQ(run(server->registeredClients()).size(), 2u);

  // Large frames fill the socket buffers, then the JSON waits in the queue.
  for (int i = 0; i < 16; ++i) run(server->sendJPEGFrame(1, Bytes(1 << 20, 0), 1, 1));
  for (int i = 0; i < 400; ++i) run(server->sendJSON(sessionEnding("flood")));
  EXPECT_TRUE(eventually([&] { return run(server->registeredClients()) == std::vector<std::string>{healthyId}; }));

  // The slow connection ends in an error once its buffered bytes are read;
  // the other one is untouched.
  beast::error_code error;
  for (int i = 0; i < 1000 && !error; ++i) {
    beast::flat_buffer buffer;
    error = errorOf(ws->async_read(buffer, asio::use_future));
  }
  EXPECT_TRUE(error);
  run(server->sendJSON(sessionEnding("still here"), healthyId));
  EXPECT_EQ(readText(*healthy), encodeJSON(sessionEnding("still here")));
}

// ---- TLS ------------------------------------------------------------------------

class WebSocketServerTLSTest : public WebSocketServerTest {
 protected:
  // A valid private key that belongs to no certificate.
  static std::string freshECKeyPEM() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
  }

  using Tls = ssl::stream<beast::tcp_stream>;

  std::unique_ptr<Tls> handshake(ssl::context& context) {
    auto stream = std::make_unique<Tls>(connectSocket(), context);
    await(stream->async_handshake(ssl::stream_base::client, asio::use_future));
    return stream;
  }

  static ssl::context clientContext() {
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    return context;
  }
};

TEST_F(WebSocketServerTLSTest, ServesFilesAndWebSocketsOverTLS) {
  startServer({}, TestCertificate::get().config);
  ssl::context context = clientContext();
  const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(context.native_handle(), alpn, sizeof alpn);

  auto stream = handshake(context);
  const unsigned char* chosen = nullptr;
  unsigned int chosenLength = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &chosen, &chosenLength);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosenLength), "http/1.1");
  std::string cipher = SSL_get_cipher_name(stream->native_handle());
  EXPECT_TRUE(cipher.find("GCM") != std::string::npos || cipher.find("CHACHA20") != std::string::npos) << cipher;

  http::request<http::string_body> request{http::verb::get, "/index.html", 11};
  request.set(http::field::host, host());
  await(http::async_write(*stream, request, asio::use_future));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  await(http::async_read(*stream, buffer, response, asio::use_future));
  EXPECT_EQ(response.body(), "<html>home</html>");

  websocket::stream<Tls> ws(std::move(*handshake(context)));
  await(ws.async_handshake(host(), "/", asio::use_future));
  await(ws.async_write(asio::buffer(authJSON("over tls")), asio::use_future));
  EXPECT_EQ(delegate.waitForCalls(1).at(0).token, "over tls");
}

TEST_F(WebSocketServerTLSTest, RefusesOldProtocolsAndSilentHandshakes) {
  WebSocketServerOptions options;
  options.tlsHandshakeTimeout = 300ms;
  startServer(options, TestCertificate::get().config);

  // A client that would accept TLS 1.1 (with the weaker security level it
  // needs) gets no session.
  ssl::context old = clientContext();
  SSL_CTX_set_security_level(old.native_handle(), 0);
  SSL_CTX_set_cipher_list(old.native_handle(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  EXPECT_THROW(handshake(old), boost::system::system_error);

  ssl::context tls12 = clientContext();
  SSL_CTX_set_max_proto_version(tls12.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(tls12.native_handle(), "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA");  // not AEAD
  EXPECT_THROW(handshake(tls12), boost::system::system_error);
  SSL_CTX_set_cipher_list(tls12.native_handle(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_NO_THROW(handshake(tls12));

  // A peer that connects and never starts the handshake is let go.
  tcp::socket silent = connectSocket();
  EXPECT_EQ(rawExchange(silent, ""), "");
}

TEST_F(WebSocketServerTLSTest, StartFailsOnAKeyThatDoesNotMatch) {
  ServerTLSConfig config = TestCertificate::get().config;
  config.privateKeyPEM = freshECKeyPEM();
  server = std::make_unique<WebSocketServer>(serverIo.get_executor(), WebSocketServerOptions{"127.0.0.1"});
  EXPECT_ANY_THROW(run(server->start(0, config, root / "web", std::nullopt, "", delegate)));
  EXPECT_EQ(server->port(), 0);

  // A port already taken fails the same way.
  startServer();
  auto second = std::make_unique<WebSocketServer>(serverIo.get_executor(), WebSocketServerOptions{"127.0.0.1"});
  EXPECT_THROW(run(second->start(server->port(), std::nullopt, root / "web", std::nullopt, "", delegate)),
               boost::system::system_error);
  second.reset();
}

}  // namespace
}  // namespace corvane
