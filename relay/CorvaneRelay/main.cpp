// corvane-relay: makes desktop agents reachable from outside their network.
// See RelayServer.h for what it does and RelayCommandLine.h for its options.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "CorvaneAgent/Log.h"
#include "CorvaneRelay/RelayCommandLine.h"
#include "CorvaneRelay/RelayServer.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::relay;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The web client installed beside the program: <bin>/../share/corvane/pwa.
fs::path defaultWebRoot() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "web";
  return self.parent_path().parent_path() / "share" / "corvane" / "pwa";
}

// Every connection is a descriptor: allow as many as the system lets us.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int runRelay(const std::vector<std::string>& args) {
  RelayCommandLineResult line = parseRelayCommandLine(args);
  if (line.help || !line.error.empty()) {
    if (!line.error.empty()) std::fprintf(stderr, "corvane-relay: %s\n", line.error.c_str());
    std::fputs(kRelayUsage, line.help ? stdout : stderr);
    return line.help ? 0 : 2;
  }
  raiseDescriptorLimit();

  RelayServerOptions options;
  options.port = line.values.port;
  options.bindAddress = line.values.bindAddress;
  options.maxConnections = line.values.maxConnections;
  options.webRoot = line.values.webRoot.value_or(defaultWebRoot());
  if (line.values.tlsCert) {
    options.tls = ServerTLSConfig{readWhole(*line.values.tlsCert), readWhole(*line.values.tlsKey), {"http/1.1"}};
  }

  asio::io_context io;
  RelayServer server(io.get_executor(), std::move(options));
  server.start();

  // On SIGINT or SIGTERM every connection is told the relay goes away; the
  // loops end a moment later.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    logLine("RelayServer", "Stopping");
    server.stop();
    grace.expires_after(std::chrono::milliseconds(500));
    grace.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  });

  unsigned threadCount = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < threadCount; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return runRelay(args);
  } catch (const std::exception& error) {
    corvane::logLine("RelayServer", std::string("Failed to start: ") + error.what());
    return 1;
  }
}
