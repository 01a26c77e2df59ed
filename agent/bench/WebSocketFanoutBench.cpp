// Fan-out of image frames and JSON messages from the listener to admitted
// local WebSocket clients, beside writing the same bytes to the same kind of
// sockets directly with Beast (the floor the server's queues and strands add
// to). Each iteration sends one frame (or a batch of JSON messages) and waits
// until every client has received it.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "CorvaneAgent/MessageRouter.h"
#include "tests/IgnoringDelegate.h"
#include "CorvaneAgent/WebSocketServer.h"

namespace corvane {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kFrameBytes = 100 * 1024;
constexpr int kJSONBatch = 100;

// Admits every connection that sends "auth".
class AdmittingDelegate : public testing_support::IgnoringDelegate {
 public:
  WebSocketServer* server = nullptr;
  std::atomic<int> admitted{0};
  Task<void> handleAuth(std::string, std::string clientId) override {
    co_await server->admitClient(clientId);
    ++admitted;
  }
};

// Counts whole messages received by all clients.
struct Receipts {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t count = 0;
  std::int64_t bytes = 0;

  void add(std::size_t size) {
    std::lock_guard lock(mutex);
    ++count;
    bytes += static_cast<std::int64_t>(size);
    changed.notify_all();
  }
  bool waitFor(std::int64_t target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= target; });
  }
};

using Ws = websocket::stream<beast::tcp_stream>;

Task<void> readLoop(std::shared_ptr<Ws> ws, Receipts* receipts) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    receipts->add(size);
    buffer.consume(size);
  }
}

// Two event-loop threads for the sending side, one for the clients.
struct Loops {
  asio::io_context serverIo;
  asio::io_context clientIo;
  asio::executor_work_guard<asio::io_context::executor_type> serverWork{serverIo.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> clientWork{clientIo.get_executor()};
  std::vector<std::thread> threads;
  Loops() {
    threads.emplace_back([this] { serverIo.run(); });
    threads.emplace_back([this] { serverIo.run(); });
    threads.emplace_back([this] { clientIo.run(); });
  }
  ~Loops() {
    serverIo.stop();
    clientIo.stop();
    for (auto& t : threads) t.join();
  }
};

std::shared_ptr<Ws> connectClient(asio::io_context& io, std::uint16_t port) {
  auto ws = std::make_shared<Ws>(asio::make_strand(io));
  beast::get_lowest_layer(*ws).socket().open(tcp::v4());
  beast::get_lowest_layer(*ws).socket().connect({asio::ip::make_address_v4("127.0.0.1"), port});
  ws->read_message_max(1 << 24);
  ws->async_handshake("127.0.0.1", "/", asio::use_future).get();
  return ws;
}

void setCounters(benchmark::State& state, const Receipts& receipts) {
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(receipts.count), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(receipts.bytes) / 1e6, benchmark::Counter::kIsRate);
}

// The agent's listener with `clients` admitted connections.
struct ServerSetup {
  Loops loops;
  AdmittingDelegate delegate;
  std::unique_ptr<WebSocketServer> server;
  std::vector<std::shared_ptr<Ws>> clients;
  Receipts receipts;

  explicit ServerSetup(int count) {
    WebSocketServerOptions options;
    options.bindAddress = "127.0.0.1";
    server = std::make_unique<WebSocketServer>(loops.serverIo.get_executor(), options);
    delegate.server = server.get();
    asio::co_spawn(loops.serverIo,
                   server->start(0, std::nullopt, std::filesystem::temp_directory_path(), std::nullopt, "", delegate),
                   asio::use_future)
        .get();
    for (int i = 0; i < count; ++i) {
      auto ws = connectClient(loops.clientIo, server->port());
      ws->async_write(asio::buffer(std::string(R"({"type":"auth","token":"x"})")), asio::use_future).get();
      clients.push_back(ws);
    }
    while (delegate.admitted.load() < count) std::this_thread::yield();
    for (auto& ws : clients) asio::co_spawn(ws->get_executor(), readLoop(ws, &receipts), asio::detached);
  }
  ~ServerSetup() {
    asio::co_spawn(loops.serverIo, server->stop(), asio::use_future).wait_for(std::chrono::seconds(5));
  }
};

void BM_ServerFrameFanout(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ServerSetup setup(count);
  const Bytes jpeg(kFrameBytes, 0x5A);
  std::int64_t expected = 0;
  for (auto _ : state) {
    asio::co_spawn(setup.loops.serverIo, setup.server->sendJPEGFrame(1, jpeg, 390, 844), asio::use_future).get();
    expected += count;
    if (!setup.receipts.waitFor(expected)) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  setCounters(state, setup.receipts);
}

void BM_ServerJSONBroadcast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ServerSetup setup(count);
  ServerMessage message{ServerMessage::SessionEnding{"benchmark broadcast message", true}};
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kJSONBatch; ++i) {
      asio::co_spawn(setup.loops.serverIo, setup.server->sendJSON(message), asio::use_future).get();
    }
    expected += std::int64_t(count) * kJSONBatch;
    if (!setup.receipts.waitFor(expected)) {
      state.SkipWithError("messages lost");
      break;
    }
  }
  setCounters(state, setup.receipts);
}

// The same bytes written by hand to server-side Beast streams, one write per
// client, without numbering, queues or the server's strand.
void BM_DirectFrameFanout(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Loops loops;
  tcp::acceptor acceptor(loops.serverIo, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::shared_ptr<Ws>> senders;
  std::vector<std::shared_ptr<Ws>> clients;
  Receipts receipts;
  for (int i = 0; i < count; ++i) {
    auto accepted = acceptor.async_accept(asio::make_strand(loops.serverIo), asio::use_future);
    auto client = std::make_shared<Ws>(asio::make_strand(loops.clientIo));
    beast::get_lowest_layer(*client).socket().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    client->read_message_max(1 << 24);
    auto handshake = client->async_handshake("127.0.0.1", "/", asio::use_future);
    auto sender = std::make_shared<Ws>(accepted.get());
    sender->auto_fragment(false);
    sender->binary(true);
    sender->async_accept(asio::use_future).get();
    handshake.get();
    senders.push_back(sender);
    clients.push_back(client);
    asio::co_spawn(client->get_executor(), readLoop(client, &receipts), asio::detached);
  }
  auto frame = std::make_shared<const std::string>(kFrameBytes + kImageFrameHeaderSize, '\x5A');
  // A stream takes one write at a time: the next frame goes out once the
  // previous write has completed as well as arrived.
  Receipts written;
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (auto& sender : senders) {
      asio::post(sender->get_executor(), [sender, frame, &written] {
        sender->async_write(asio::buffer(*frame), [sender, frame, &written](beast::error_code, std::size_t) {
          written.add(0);
        });
      });
    }
    expected += count;
    if (!receipts.waitFor(expected) || !written.waitFor(expected)) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  setCounters(state, receipts);
}

BENCHMARK(BM_ServerFrameFanout)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectFrameFanout)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerJSONBroadcast)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
