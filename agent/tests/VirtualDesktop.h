#pragma once

// A private X desktop for one test program: Xvfb on a free display number,
// a window manager (openbox) and a session message bus (which starts the
// accessibility bus on demand). Starting it points this process's DISPLAY and
// DBUS_SESSION_BUS_ADDRESS at it; programs started with launch() inherit
// them. Everything started here is killed when the desktop goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

extern char** environ;

namespace corvane::testing_support {

class VirtualDesktop {
 public:
  struct Options {
    int width = 1600;
    int height = 1000;
    bool windowManager = true;
    bool sessionBus = true;
  };

  VirtualDesktop() : VirtualDesktop(Options{}) {}
  explicit VirtualDesktop(Options options) : dir_("corvane-desktop") {
    // A desktop that does not come up leaves nothing running behind.
    try {
      startServer(options);
      if (options.sessionBus) startSessionBus();
      if (options.windowManager) {
        const std::string config = writeOpenboxConfig().string();
        windowManager_ = launch({"openbox", "--sm-disable", "--config-file", config});
        waitForWindowManager(config);
      }
    } catch (...) {
      stopAll();
      throw;
    }
  }

  ~VirtualDesktop() { stopAll(); }

  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& directory() const { return dir_.path(); }

  // Starts a program (looked up on PATH) with this desktop's environment;
  // its output goes to <directory>/<program>.log. Returns its process id.
  pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const std::string& e : extraEnvironment) envStrings.push_back(e);
    std::vector<char*> env;
    for (const std::string& e : envStrings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    std::string log = (dir_.path() / (std::filesystem::path(argv.at(0)).filename().string() + ".log")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv.at(0));
    children_.push_back(pid);
    return pid;
  }

  // Whether a window with that title is mapped and viewable.
  bool windowViewable(const std::string& title) const {
    return output({"xwininfo", "-name", title}).find("Map State: IsViewable") != std::string::npos;
  }

  // What a program (run on this desktop, no shell) wrote to its standard
  // output; empty when it could not run. Gives up after 10 s.
  static std::string output(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    if (error == 0) {
      char buffer[4096];
      pollfd readable{fds[0], POLLIN, 0};
      while (::poll(&readable, 1, 10000) > 0) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      stop(pid);
    }
    ::close(fds[0]);
    return text;
  }

  // Ends a program started by launch() (SIGTERM, then SIGKILL after 2 s).
  static void stop(pid_t pid) {
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  void startServer(const Options& options) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "+extension", "Composite", "-ac"};
    pid_t pid = launch(argv);
    ::close(fds[1]);
    std::string number = readLine(fds[0]);
    ::close(fds[0]);
    if (number.empty()) {
      stop(pid);
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  void startSessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])};
    launch(argv);
    ::close(fds[1]);
    std::string address = readLine(fds[0]);
    ::close(fds[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Toolkits talk to the accessibility bus only when asked to.
    ::unsetenv("NO_AT_BRIDGE");
  }

  std::filesystem::path writeOpenboxConfig() {
    // No decorations margin games: openbox's defaults, one desktop.
    std::filesystem::path path = dir_.path() / "rc.xml";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write openbox config");
    std::fputs(
        "<?xml version=\"1.0\"?>\n"
        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
        "  <desktops><number>1</number></desktops>\n"
        "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
        "  <placement><policy>Smart</policy></placement>\n"
        "</openbox_config>\n",
        f);
    std::fclose(f);
    return path;
  }

  // Waits until the window manager announces itself on the root window. On a
  // loaded machine openbox now and then ends at once with status 1 and no
  // word; it is started again then.
  void waitForWindowManager(const std::string& config) {
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    std::string ends;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos) return;
      int status = 0;
      if (::waitpid(windowManager_, &status, WNOHANG) == windowManager_) {
        ends += " " + std::to_string(status);
        std::erase(children_, windowManager_);
        windowManager_ = launch({"openbox", "--sm-disable", "--config-file", config});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the window manager did not start on " + display_ +
                             (ends.empty() ? std::string() : " (it ended with status" + ends + ")") +
                             "; its log:\n" + logOf("openbox") + "\nthe X server's log:\n" + logOf("Xvfb"));
  }

  void stopAll() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
    children_.clear();
  }

  // What a program started by launch() wrote so far.
  std::string logOf(const std::string& program) const {
    std::string text;
    if (FILE* f = std::fopen((dir_.path() / (program + ".log")).c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

  // A line a starting program writes to `fd` (without its line feed); what
  // came so far when it gives up or nothing more comes within startLimit.
  static std::string readLine(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    std::string line;
    char c;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0) break;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // How long a program of the desktop may take to come up. Generous: tests
  // run in parallel on loaded machines, where a start takes many seconds.
  static constexpr std::chrono::seconds startLimit{60};

  TempDir dir_;
  std::string display_;
  std::vector<pid_t> children_;
  pid_t windowManager_ = 0;
};

}  // namespace corvane::testing_support
