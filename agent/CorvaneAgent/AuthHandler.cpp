#include "CorvaneAgent/AuthHandler.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <utility>

#include <sys/random.h>

namespace corvane {

namespace {

constexpr std::string_view deviceIdKey = "deviceId";
constexpr std::chrono::seconds attemptWindow{60};
constexpr std::chrono::seconds blockDuration{600};
constexpr std::size_t maxAttemptsInWindow = 4;

std::string zeroPadded(std::uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*" PRIu32, width, value);
  return text;
}

}  // namespace

bool AuthHandler::systemRandom(std::span<std::uint8_t> out) {
  std::uint8_t* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::getrandom(data, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

AuthHandler::AuthHandler(AppSettings& settings, RandomSource random, Clock clock)
    : random_(std::move(random)),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {
  std::optional<std::string> stored = settings.string(deviceIdKey);
  const bool generated = !stored || stored->empty();
  deviceId_ = generated ? zeroPadded(secureRandomInt(1000000), 6) : std::move(*stored);
  sessionPin_ = zeroPadded(secureRandomInt(10000), 4);
  // Stored only once every random draw has succeeded, so a failing source
  // leaves the settings untouched.
  if (generated) settings.setString(deviceIdKey, deviceId_);
}

const std::string& AuthHandler::deviceId() const { return deviceId_; }

const std::string& AuthHandler::sessionPin() const { return sessionPin_; }

bool AuthHandler::validatePin(std::string_view pin) const {
  if (pin.size() != sessionPin_.size()) return false;
  // Every byte is visited whatever the first mismatch, so the time taken
  // does not tell how many leading digits were right.
  unsigned diff = 0;
  for (std::size_t i = 0; i < pin.size(); ++i) {
    diff |= static_cast<unsigned char>(pin[i]) ^ static_cast<unsigned char>(sessionPin_[i]);
  }
  return diff == 0;
}

void AuthHandler::recordFailedAttempt(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  auto& times = failedAttempts_[key];
  times.push_back(now);
  std::erase_if(times, [&](auto t) { return !(now - t < attemptWindow); });
  if (times.size() > maxAttemptsInWindow) blockedUntil_[key] = now + blockDuration;
}

bool AuthHandler::isBlocked(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = blockedUntil_.find(key);
  return it != blockedUntil_.end() && it->second > clock_();
}

std::uint32_t AuthHandler::secureRandomInt(std::uint32_t bound) const {
  if (bound == 0) throw std::invalid_argument("secureRandomInt: bound must be positive");
  std::array<std::uint8_t, 4> bytes{};
  errno = 0;
  if (!random_ || !random_(std::span<std::uint8_t>(bytes))) {
    int err = errno;
    throw RandomSourceError("secure random source failed: " +
                            (err != 0 ? std::generic_category().message(err)
                                      : std::string("no random bytes delivered")));
  }
  const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) |
                              static_cast<std::uint32_t>(bytes[1]) << 8 |
                              static_cast<std::uint32_t>(bytes[2]) << 16 |
                              static_cast<std::uint32_t>(bytes[3]) << 24;
  return value % bound;
}

}  // namespace corvane
