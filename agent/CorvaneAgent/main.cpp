// corvane-agent: builds the desktop platform, the services and the session
// manager, starts the session in the background and shows the panel (a tray
// window, or text in the terminal) until "Quit", SIGINT or SIGTERM.
//
//   corvane-agent [--platform sim|x11] [--pwa-path DIR] [--ui gtk|terminal]

#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtk/gtk.h>

#include "CorvaneAgent/AXTreePoller.h"
#include "CorvaneAgent/AppSettings.h"
#include "CorvaneAgent/AppState.h"
#include "CorvaneAgent/GtkPanel.h"
#include "CorvaneAgent/InputInjector.h"
#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/MenuBarView.h"
#include "CorvaneAgent/QRCode.h"
#include "CorvaneAgent/RelayClient.h"
#include "CorvaneAgent/ScreenCaptureManager.h"
#include "CorvaneAgent/SessionManager.h"
#include "CorvaneAgent/TLSManager.h"
#include "CorvaneAgent/WebSocketServer.h"
#include "CorvaneAgent/WindowManager.h"
#include "platform/Platform.h"

namespace corvane {
namespace {

bool displayAvailable() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

struct Options {
  std::string platform = platform::defaultPlatformName();
  bool platformChosen = false;  // named on the command line
  std::string ui = displayAvailable() ? "gtk" : "terminal";
  bool uiChosen = false;
};

const char* kUsage =
    "usage: corvane-agent [--platform sim|x11] [--pwa-path DIR] [--ui gtk|terminal]\n";

// Returns false (after printing why) when the command line is not usable.
bool parseOptions(const std::vector<std::string>& args, Options& options) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string ignored;
    if (arg == "--platform") {
      if (!value(options.platform)) return false;
      options.platformChosen = true;
    } else if (arg == "--ui") {
      if (!value(options.ui)) return false;
      options.uiChosen = true;
    } else if (arg == "--pwa-path") {
      if (!value(ignored)) return false;  // read by the session manager
    } else if (arg == "--help" || arg == "-h") {
      return false;
    } else {
      std::fprintf(stderr, "corvane-agent: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (options.ui != "terminal" && options.ui != "gtk") {
    std::fprintf(stderr, "corvane-agent: unknown panel %s\n", options.ui.c_str());
    return false;
  }
  return true;
}

// Asks the accept question on the terminal; the line the user types next is
// the answer. Questions wait their turn; one left unanswered past the
// session's time-out (where it already counts as "Deny") is dropped when the
// next line arrives.
class TerminalDialog : public platform::DialogService {
 public:
  void showAcceptAlert(platform::AcceptAlert alert,
                       std::function<void(platform::AlertAnswer)> onAnswer) override {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::move(alert), std::move(onAnswer), std::chrono::steady_clock::now()});
    if (pending_.size() == 1) ask(pending_.front().alert);
  }

  // True when `line` was meant for a pending question.
  bool answer(const std::string& line) {
    std::function<void(platform::AlertAnswer)> done;
    platform::AlertAnswer answer = platform::AlertAnswer::deny;
    {
      std::lock_guard lock(mutex_);
      auto stale = std::chrono::steady_clock::now() - std::chrono::seconds(60);
      while (!pending_.empty() && pending_.front().asked < stale) pending_.pop_front();
      if (pending_.empty()) return false;
      if (line == "a" || line == "accept") {
        answer = platform::AlertAnswer::accept;
      } else if (line == "t" || line == "trust") {
        answer = platform::AlertAnswer::acceptAndTrust;
      } else if (line != "d" && line != "deny") {
        std::fputs("Answer with a (Accept), d (Deny) or t (Accept & Trust)\n", stdout);
        std::fflush(stdout);
        return true;
      }
      done = std::move(pending_.front().onAnswer);
      pending_.pop_front();
      if (!pending_.empty()) ask(pending_.front().alert);
    }
    done(answer);
    return true;
  }

 private:
  struct Question {
    platform::AcceptAlert alert;
    std::function<void(platform::AlertAnswer)> onAnswer;
    std::chrono::steady_clock::time_point asked;
  };

  static void ask(const platform::AcceptAlert& alert) {
    std::string text = "\n" + alert.messageText + "\n" + alert.informativeText +
                       "\n[a] Accept  [d] Deny  [t] Accept & Trust\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::deque<Question> pending_;
};

void printPanel(const AppState& state) {
  std::string text = "\n";
  for (const std::string& line : panelLines(state)) text += line + "\n";
  // The connect address as a QR code, for a phone to scan from the screen.
  if (std::optional<QRCode> code = makeQRCode(connectURL(state))) {
    for (const std::string& line : terminalQRLines(*code)) text += line + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int runAgent(std::vector<std::string> args) {
  Options options;
  if (!parseOptions(args, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The tray panel needs the display; without one the terminal panel is
  // used, unless the tray panel was asked for by name.
  bool gtk = options.ui == "gtk";
  // The agent's own windows stay off the accessibility bus: it reads other
  // applications there and must never wait on itself.
  if (gtk) ::setenv("NO_AT_BRIDGE", "1", 1);
  if (gtk && !gtk_init_check(nullptr, nullptr)) {
    if (options.uiChosen) {
      logLine("App", "Failed to start: cannot open the display for the tray panel");
      return 1;
    }
    logLine("App", "Cannot open the display; showing the panel in the terminal");
    gtk = false;
  }

  platform::Platform desktop;
  try {
    desktop = platform::makePlatform(options.platform, {args});
  } catch (const platform::PlatformUnavailable& error) {
    if (options.platformChosen) throw;
    // The default follows DISPLAY; a desktop backend that cannot be used
    // here should not keep the agent from running at all.
    logLine("App", std::string(error.what()) + "; using the simulated desktop");
    desktop = platform::makePlatform("sim", {args});
  }
  AppSettings& settings = AppSettings::shared();
  MainQueue mainQueue;

  // The desktop user answers connection requests in the panel's user
  // interface: a dialog, or the terminal when it is one. The simulated
  // desktop keeps its scripted answer when one is set. With nobody to ask,
  // only trusted devices get in.
  const bool interactive = ::isatty(STDIN_FILENO);
  auto terminalDialog = std::make_shared<TerminalDialog>();
  const bool scriptedAnswer = desktop.name == "sim" && desktop.system->environment("CORVANE_SIM_PROMPT_ANSWER");
  if (gtk) {
    if (!desktop.dialog || !scriptedAnswer) desktop.dialog = std::make_shared<GtkAcceptDialog>(mainQueue);
  } else if (interactive && (!desktop.dialog || !scriptedAnswer)) {
    desktop.dialog = terminalDialog;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Executor executor = io.get_executor();

  auto tls = std::make_shared<TLSManager>();
  SessionServiceSet services;
  services.server = std::make_shared<WebSocketServer>(executor);
  services.relayClient = std::make_shared<RelayClient>(executor);
  services.tlsManager = tls;
  services.poller = std::make_shared<AXTreePoller>(executor, settings, desktop.accessibility);
  services.inputInjector = std::make_shared<InputInjector>(desktop.events, desktop.accessibility);
  services.captureManager = std::make_shared<ScreenCaptureManager>(executor, desktop.capture);
  services.windowManager = std::make_shared<WindowManager>(executor, desktop);

  AppState state;
  state.permissions = {desktop.permissions->accessibilityTrusted(),
                       desktop.permissions->screenCapturePreflight()};
  state.connectionMode = settings.connectionMode();
  state.trustedDevices = settings.trustedDevices();
  state.relayURL = settings.relayURL();
  state.port = settings.serverPort();
  state.lanIP = tls->lanIPAddress();
  state.tailscaleIP = tls->tailscaleIPAddress();

  std::shared_ptr<SessionManager> session =
      SessionManager::create(executor, settings, desktop, services);
  state.deviceId = session->authHandler().deviceId();
  state.sessionPin = session->authHandler().sessionPin();

  // The panel's actions; they run on the main thread.
  std::unique_ptr<GtkPanel> panel;
  auto refresh = [&] {
    if (panel) {
      panel->update(state);
    } else {
      printPanel(state);
    }
  };
  auto changeMode = [&](const std::string& mode) {
    // Stored for the next start; the running session keeps its mode.
    settings.setString("connectionMode", mode);
    state.connectionMode = mode;
    refresh();
  };
  auto revoke = [&](const std::string& clientId) {
    settings.removeTrustedDevice(clientId);
    state.trustedDevices = settings.trustedDevices();
    refresh();
  };

  std::set<std::string> connectedClients;
  session->setObserver(SessionObserver{
      [&](std::string connectionId) {
        mainQueue.post([&, connectionId] {
          connectedClients.insert(connectionId);
          if (state.isClientConnected) return;
          state.isClientConnected = true;
          refresh();
        });
      },
      [&](std::string connectionId) {
        mainQueue.post([&, connectionId] {
          connectedClients.erase(connectionId);
          if (!state.isClientConnected || !connectedClients.empty()) return;
          state.isClientConnected = false;
          refresh();
        });
      },
      [&](bool connected) {
        mainQueue.post([&, connected] {
          state.isRelayConnected = connected;
          refresh();
        });
      }});

  asio::co_spawn(io, session->start(), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logLine("App", std::string("Failed to start: ") + error.what());
    }
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) mainQueue.requestStop();
  });

  if (gtk) {
    // The GTK loop is the main thread's loop; posted work reaches it as
    // idle callbacks.
    mainQueue.setWakeUp([&mainQueue] {
      g_idle_add(
          +[](gpointer data) {
            if (!static_cast<MainQueue*>(data)->runPending()) gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          &mainQueue);
    });
    // A permission fix is looked at again two seconds later.
    auto recheckLater = [&] {
      mainQueue.post([&] {
        g_timeout_add_seconds(
            2,
            +[](gpointer data) {
              (*static_cast<std::function<void()>*>(data))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&] {
              state.permissions = {desktop.permissions->accessibilityTrusted(),
                                   desktop.permissions->screenCapturePreflight()};
              refresh();
            }));
      });
    };
    PanelActions actions;
    actions.onConnectionModeChange = [&](std::string mode) { mainQueue.post([&, mode] { changeMode(mode); }); };
    actions.onRevokeTrust = [&](std::string id) { mainQueue.post([&, id] { revoke(id); }); };
    actions.onFixAccessibility = [&, recheckLater] {
      enableAccessibilityBus();
      recheckLater();
    };
    actions.onFixScreenRecording = [&, recheckLater] {
      desktop.permissions->requestScreenCaptureAccess();
      recheckLater();
    };
    actions.onQuit = [&] { mainQueue.requestStop(); };
    panel = std::make_unique<GtkPanel>(std::move(actions));
  }

  unsigned threadCount = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back([&io] { io.run(); });

  refresh();
  // One-line commands from a terminal.
  if (!gtk && interactive) {
    std::thread input([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (terminalDialog->answer(line)) continue;
        if (line == "quit" || line == "q") break;
        if (line.starts_with("mode ")) {
          mainQueue.post([&, mode = line.substr(5)] { changeMode(mode); });
        } else if (line.starts_with("revoke ")) {
          mainQueue.post([&, id = line.substr(7)] { revoke(id); });
        } else if (!line.empty()) {
          std::fputs("commands: mode direct|relay|both, revoke <client id>, quit\n", stdout);
          std::fflush(stdout);
        }
      }
      mainQueue.requestStop();
    });
    input.detach();
  }

  if (gtk) {
    if (mainQueue.runPending()) gtk_main();
  } else {
    mainQueue.run();
  }

  // No orderly teardown of the services is needed: stop the event loops and
  // leave; the listener and every connection close with the process.
  io.stop();
  for (std::thread& thread : threads) thread.join();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return corvane::runAgent(args);
  } catch (const std::exception& error) {
    corvane::logLine("App", std::string("Failed to start: ") + error.what());
    return 1;
  }
}
