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
class MainQueue {
 public:
  void post(std::function<void()> work);
  // Runs queued work until `stop` was posted through requestStop().
  void run();
  void requestStop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
};

}  // namespace corvane
