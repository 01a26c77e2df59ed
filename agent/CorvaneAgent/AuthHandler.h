#pragma once

#include "CorvaneAgent/AppSettings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The secure random source could not deliver bytes; no value is derived
// from whatever the buffer holds.
class RandomSourceError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// The device ID (persisted, six digits), the session PIN (four digits, new
// for every process, never stored or logged) and the failed-attempt limit:
// more than four failures for a key within 60 s block it for 600 s.
class AuthHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Fills the span completely; returns false on failure.
  using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

  // getrandom(2), retried on EINTR and short reads. On failure errno tells why.
  static bool systemRandom(std::span<std::uint8_t> out);

  // Throws RandomSourceError when the random source fails, so start-up stops
  // rather than running with a predictable PIN or device ID.
  explicit AuthHandler(AppSettings& settings, RandomSource random = systemRandom,
                       Clock clock = std::chrono::steady_clock::now);

  const std::string& deviceId() const;
  const std::string& sessionPin() const;

  // Constant time for a given length; takes no lock.
  bool validatePin(std::string_view pin) const;

  void recordFailedAttempt(const std::string& key);
  bool isBlocked(const std::string& key) const;

  // A value in [0, bound). Throws std::invalid_argument when bound is 0 and
  // RandomSourceError when the random source fails.
  std::uint32_t secureRandomInt(std::uint32_t bound) const;

 private:
  RandomSource random_;
  Clock clock_;
  std::string deviceId_;
  std::string sessionPin_;

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> failedAttempts_;
  std::map<std::string, std::chrono::steady_clock::time_point> blockedUntil_;
};

}  // namespace corvane
