// Load on one corvane-relay process, measured from the outside:
//   1. how many agent+phone pairs it holds and its memory per connection;
//   2. how many image frames per second it forwards from agents to phones,
//      and the relay's CPU time per frame.
// Prints figures; asserts nothing. Everything runs on 127.0.0.1.
//
//   corvane-relay-bench [--pairs N] [--active N] [--seconds S] [--frame-bytes B]

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<beast::tcp_stream>;

struct Settings {
  std::size_t pairs = 2000;
  std::size_t active = 50;
  double seconds = 5;
  std::size_t frameBytes = 60'000;  // a phone-sized window as JPEG
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Resident memory of a process in KiB.
long residentKiB(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) system = std::stoul(field);
  }
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

class RelayProcess {
 public:
  RelayProcess() {
    std::string pattern = (fs::temp_directory_path() / "corvane-relay-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html>\n";
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path binary = self.parent_path() / "corvane-relay";
    if (!fs::exists(binary)) binary = CORVANE_RELAY_BINARY;
    std::vector<std::string> args = {binary.string(), "--bind", "127.0.0.1", "--port", "0",
                                     "--web", (dir_ / "web").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + binary.string());
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::string marker = "Listening on http://127.0.0.1:";
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string log = readFile(dir_ / "stderr");
      if (auto at = log.find(marker); at != std::string::npos) port_ = std::stoi(log.substr(at + marker.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port_ == 0) throw std::runtime_error("the relay did not start: " + readFile(dir_ / "stderr"));
  }
  ~RelayProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

std::unique_ptr<WebSocket> open(asio::io_context& io, std::uint16_t port, const std::string& target) {
  auto ws = std::make_unique<WebSocket>(io);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->handshake("127.0.0.1:" + std::to_string(port), target);
  ws->read_message_max(64 << 20);
  return ws;
}

struct Pair {
  std::unique_ptr<WebSocket> agent;
  std::unique_ptr<WebSocket> phone;
};

Pair openPair(asio::io_context& io, std::uint16_t port, std::size_t index) {
  std::string id = "bench" + std::to_string(index);
  Pair pair;
  pair.agent = open(io, port, "/agent?deviceId=" + id);
  pair.phone = open(io, port, "/client?deviceId=" + id);
  return pair;
}

// A round trip phone -> agent shows the pair is joined.
bool joined(Pair& pair) {
  pair.phone->text(true);
  pair.phone->write(asio::buffer(std::string(R"({"type":"heartbeat"})")));
  beast::flat_buffer buffer;
  beast::error_code error;
  pair.agent->read(buffer, error);
  return !error;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void holdConnections(const Settings& settings) {
  RelayProcess relay;
  asio::io_context io;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = residentKiB(relay.pid());
  std::vector<Pair> pairs;
  pairs.reserve(settings.pairs);
  auto start = Clock::now();
  try {
    for (std::size_t i = 0; i < settings.pairs; ++i) pairs.push_back(openPair(io, relay.port(), i));
  } catch (const std::exception& error) {
    std::printf("stopped opening at %zu pairs: %s\n", pairs.size(), error.what());
  }
  double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t ok = 0;
  for (std::size_t i = 0; i < pairs.size(); i += std::max<std::size_t>(1, pairs.size() / 100)) {
    ok += joined(pairs[i]) ? 1 : 0;
  }
  std::size_t sampled = (pairs.size() + std::max<std::size_t>(1, pairs.size() / 100) - 1) /
                        std::max<std::size_t>(1, pairs.size() / 100);
  const long after = residentKiB(relay.pid());
  const double connections = 2.0 * double(pairs.size());
  std::printf("held:        %zu pairs = %.0f WebSocket connections (%zu of %zu sampled pairs joined)\n",
              pairs.size(), connections, ok, sampled);
  std::printf("opened in:   %.2f s (%.0f connections/s, handshakes one at a time)\n", openSeconds,
              connections / openSeconds);
  std::printf("memory:      %.1f MiB before, %.1f MiB after: %.1f KiB per connection\n", before / 1024.0,
              after / 1024.0, double(after - before) / connections);
}

asio::awaitable<void> pumpFrames(WebSocket& agent, const std::string& frame, Clock::time_point end,
                                 std::uint64_t& sent) {
  agent.binary(true);
  while (Clock::now() < end) {
    auto [error, n] = co_await agent.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    ++sent;
  }
}

asio::awaitable<void> countFrames(WebSocket& phone, std::uint64_t& received, std::uint64_t& bytes) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, n] = co_await phone.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    ++received;
    bytes += n;
    buffer.consume(n);
  }
}

void forwardFrames(const Settings& settings) {
  RelayProcess relay;
  asio::io_context io;
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < settings.active; ++i) pairs.push_back(openPair(io, relay.port(), i));
  for (auto& pair : pairs) joined(pair);

  const std::string frame(settings.frameBytes, '\x5A');
  std::uint64_t sent = 0, received = 0, bytes = 0;
  const double cpuBefore = cpuSeconds(relay.pid());
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  for (auto& pair : pairs) {
    asio::co_spawn(io, pumpFrames(*pair.agent, frame, end, sent), asio::detached);
    asio::co_spawn(io, countFrames(*pair.phone, received, bytes), asio::detached);
  }
  io.run_until(end);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(relay.pid()) - cpuBefore;
  const long rss = residentKiB(relay.pid());
  for (auto& pair : pairs) {
    beast::get_lowest_layer(*pair.agent).close();
    beast::get_lowest_layer(*pair.phone).close();
  }
  io.run();
  std::printf("forwarded:   %.0f frames/s of %zu bytes (%.1f MB/s) over %zu pairs for %.1f s\n",
              double(received) / elapsed, settings.frameBytes, double(bytes) / elapsed / 1e6, settings.active,
              elapsed);
  std::printf("dropped:     %.1f %% of %llu frames sent (slow phones lose frames by design)\n",
              sent ? 100.0 * double(sent - std::min(sent, received)) / double(sent) : 0.0,
              static_cast<unsigned long long>(sent));
  std::printf("relay CPU:   %.2f s for %.1f s of traffic: %.1f us per forwarded frame; %.1f MiB resident\n", cpu,
              elapsed, received ? 1e6 * cpu / double(received) : 0.0, rss / 1024.0);
  std::printf("at 20 fps:   one core of this machine forwards for about %.0f viewing phones\n",
              received && cpu > 0 ? double(received) / cpu / 20.0 : 0.0);
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--pairs") {
      settings.pairs = std::stoul(value);
    } else if (name == "--active") {
      settings.active = std::stoul(value);
    } else if (name == "--seconds") {
      settings.seconds = std::stod(value);
    } else if (name == "--frame-bytes") {
      settings.frameBytes = std::stoul(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fputs("usage: corvane-relay-bench [--pairs N] [--active N] [--seconds S] [--frame-bytes B]\n", stderr);
    return 2;
  }
  raiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);
  try {
    std::printf("relay load on 127.0.0.1, %u hardware threads (shared with this program)\n",
                std::thread::hardware_concurrency());
    holdConnections(settings);
    forwardFrames(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-relay-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
