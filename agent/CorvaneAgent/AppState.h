#pragma once

// What the panel shows. Lives on the application's main thread: the session
// manager's events reach it through the main thread's queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

struct PermissionState {
  bool accessibilityGranted = false;
  bool screenRecordingGranted = false;
  bool operator==(const PermissionState&) const = default;
};

struct AppState {
  PermissionState permissions;
  std::string deviceId;
  std::string sessionPin;
  std::optional<std::string> lanIP;
  std::optional<std::string> tailscaleIP;
  bool isClientConnected = false;
  std::string connectionMode = "direct";
  bool isRelayConnected = false;
  std::map<std::string, std::string> trustedDevices;  // client id -> client name
  std::string relayURL;
  std::int64_t port = 8000;
  bool operator==(const AppState&) const = default;
};

// The main thread's work queue: other threads post, the main thread runs.
// Either run() is the main thread's loop, or another loop (a toolkit's) is:
// it is woken through the wake-up hook and calls runPending().
class MainQueue {
 public:
  void post(std::function<void()> work);
  // Runs queued work until requestStop() was called.
  void run();
  void requestStop();

  // Called (on the posting thread) after every post and after requestStop.
  // Set before any other thread posts.
  void setWakeUp(std::function<void()> wakeUp);
  // Runs the work queued so far; false once a stop was requested.
  bool runPending();

 private:
  void wake();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::function<void()> wakeUp_;
};

}  // namespace corvane
