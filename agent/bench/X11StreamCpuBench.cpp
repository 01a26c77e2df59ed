// The CPU the agent uses while it streams a real X11 desktop to one phone:
// corvane-agent --platform x11 on a private Xvfb with four terminals, the
// front one printing all the time (captured at 20 frames per second) and
// three idle ones (2 frames per second when they change, which they do not).
// A client on 127.0.0.1, admitted as a trusted device, reads every frame.
// Reports the agent's CPU time per wall-clock second as a percentage of one
// core, and the frames received.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CorvaneAgent/ProtocolMessages.h"
#include "../tests/TempDir.h"
#include "../tests/VirtualDesktop.h"

// Xlib's event-type macro, from the desktop helper, hides the message type.
#undef ClientMessage

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto measuredTime = 10s;

int freePort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_X11AgentStreamCPU(benchmark::State& state) {
  testing_support::VirtualDesktop desktop;
  // Three idle terminals, then the busy one in front.
  for (int i = 0; i < 3; ++i) {
    desktop.launch({"xterm", "-T", "Idle " + std::to_string(i), "-geometry",
                    "80x24+" + std::to_string(40 + 60 * i) + "+" + std::to_string(40 + 40 * i)});
  }
  std::this_thread::sleep_for(1s);
  desktop.launch({"xterm", "-T", "Busy", "-geometry", "100x30+500+200", "-e", "sh", "-c",
                  "while :; do date +%T.%N; sleep 0.01; done"});
  std::this_thread::sleep_for(1500ms);

  testing_support::TempDir home("corvane-cpu-bench");
  const int port = freePort();
  fs::create_directories(home.path() / "config" / "corvane");
  std::ofstream(home.path() / "config" / "corvane" / "settings.json")
      << "{\"com.corvane.agent.serverPort\": " << port
      << ", \"com.corvane.agent.trustedDevices\": {\"cpu-bench-phone\": \"Bench Phone\"}}\n";
  fs::create_directories(home.path() / "web");
  std::ofstream(home.path() / "web" / "index.html") << "<!doctype html><title>Corvane</title>\n";

  std::error_code ec;
  const fs::path agent = fs::read_symlink("/proc/self/exe", ec).parent_path() / "corvane-agent";
  if (!fs::exists(agent)) {
    state.SkipWithError("corvane-agent is not built next to this program");
    return;
  }
  const pid_t agentPID = desktop.launch(
      {agent.string(), "--platform", "x11", "--pwa-path", (home.path() / "web").string()},
      {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
       "TMPDIR=" + home.path().string()});

  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, context);
  bool connected = false;
  for (int attempt = 0; attempt < 200 && !connected; ++attempt) {
    beast::error_code error;
    beast::get_lowest_layer(ws).expires_after(5s);
    beast::get_lowest_layer(ws).socket().close(error);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    if (!error) {
      ws.next_layer().handshake(ssl::stream_base::client, error);
      if (!error) ws.handshake("localhost:" + std::to_string(port), "/", error);
    }
    connected = !error;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  if (!connected) {
    state.SkipWithError("the agent did not accept a connection");
    return;
  }
  ws.read_message_max(64 << 20);
  ws.text(true);
  ws.write(boost::asio::buffer(
      encodeJSON(ClientMessage{ClientMessage::ConnectionRequest{"cpu-bench-phone", "Bench Phone", ""}})));

  std::map<std::uint32_t, int> frames;
  auto readFor = [&](std::chrono::steady_clock::duration span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      beast::get_lowest_layer(ws).expires_at(deadline);
      beast::flat_buffer buffer;
      beast::error_code error;
      ws.read(buffer, error);
      if (error) return;
      if (!ws.got_text() && buffer.size() >= 24) {
        auto* b = static_cast<const std::uint8_t*>(buffer.data().data());
        ++frames[(std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3]];
      }
    }
  };

  for (auto _ : state) {
    readFor(3s);  // admission, the first frames, everything settles
    frames.clear();
    const double before = cpuSeconds(agentPID);
    const auto start = std::chrono::steady_clock::now();
    readFor(measuredTime);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = cpuSeconds(agentPID) - before;
    state.SetIterationTime(wall);
    int total = 0, busiest = 0;
    for (const auto& [window, count] : frames) {
      total += count;
      busiest = std::max(busiest, count);
    }
    state.counters["agent_cpu_percent"] = 100.0 * used / wall;
    state.counters["busy_window_fps"] = busiest / wall;
    state.counters["frames_per_s"] = total / wall;
    state.counters["windows_streamed"] = static_cast<double>(frames.size());
  }
  testing_support::VirtualDesktop::stop(agentPID);
}
BENCHMARK(BM_X11AgentStreamCPU)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
