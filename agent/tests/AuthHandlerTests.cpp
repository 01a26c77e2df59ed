#include "CorvaneAgent/AuthHandler.h"

#include <gtest/gtest.h>

#include "tests/TempDir.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

using testing_support::TempDir;

// Hands out the given bytes in order and fails once they run out (after
// scribbling over the buffer, which must not be used then).
AuthHandler::RandomSource bytesSource(std::vector<std::uint8_t> bytes) {
  auto state = std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<std::uint8_t> out) {
    auto& [data, used] = *state;
    if (data.size() - used < out.size()) {
      std::fill(out.begin(), out.end(), std::uint8_t{42});
      return false;
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
    used += out.size();
    return true;
  };
}

// Each value as four little-endian bytes.
AuthHandler::RandomSource wordsSource(std::vector<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return bytesSource(std::move(bytes));
}

// A steady clock that moves only when told to.
class FakeClock {
 public:
  AuthHandler::Clock function() const {
    return [now = now_] { return *now; };
  }
  void set(std::chrono::milliseconds sinceStart) { *now_ = start + sinceStart; }

  static constexpr TimePoint start = TimePoint{} + 1000h;

 private:
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(start);
};

class AuthHandlerTest : public ::testing::Test {
 protected:
  TempDir dir;
  AppSettings settings{dir.path() / "settings.json"};
};

TEST_F(AuthHandlerTest, FirstCreationStoresAZeroPaddedDeviceIdThatLaterCreationsKeep) {
  AuthHandler first(settings, wordsSource({1000042, 10042}));
  EXPECT_EQ(first.deviceId(), "000042");
  EXPECT_EQ(first.sessionPin(), "0042");
  EXPECT_EQ(settings.string("deviceId"), "000042");

  // Only the PIN is drawn now: 999999 % 10000.
  AuthHandler second(settings, wordsSource({999999}));
  EXPECT_EQ(second.deviceId(), "000042");
  EXPECT_EQ(second.sessionPin(), "9999");
  EXPECT_EQ(settings.string("deviceId"), "000042");
}

TEST_F(AuthHandlerTest, RandomBytesAreReadLittleEndian) {
  // 0x04030201 = 67305985; big-endian would give 16909060.
  AuthHandler auth(settings, bytesSource({0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(auth.deviceId(), "305985");
  EXPECT_EQ(auth.sessionPin(), "7295");  // 4294967295 % 10000
}

TEST_F(AuthHandlerTest, StoredDeviceIdIsUsedUnchanged) {
  for (const char* stored : {"abc123", "000001", "7", "Ünïcode-id"}) {
    SCOPED_TRACE(stored);
    settings.setString("deviceId", stored);
    // One word only: drawing a device ID as well would exhaust the source.
    AuthHandler auth(settings, wordsSource({1234}));
    EXPECT_EQ(auth.deviceId(), stored);
    EXPECT_EQ(auth.sessionPin(), "1234");
    EXPECT_EQ(settings.string("deviceId"), stored);
  }
}

TEST_F(AuthHandlerTest, EmptyStoredDeviceIdIsReplaced) {
  settings.setString("deviceId", "");
  AuthHandler auth(settings, wordsSource({7, 8}));
  EXPECT_EQ(auth.deviceId(), "000007");
  EXPECT_EQ(settings.string("deviceId"), "000007");
}

TEST_F(AuthHandlerTest, FailingRandomSourceStopsCreationAndStoresNothing) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"fails at once", {}},
      {"fails on a short fill", {1, 2}},
      {"fails on the PIN after the device ID", {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(AuthHandler(settings, bytesSource(c.bytes)), RandomSourceError);
    EXPECT_EQ(settings.string("deviceId"), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(settings.file()));

  settings.setString("deviceId", "abc123");
  EXPECT_THROW(AuthHandler(settings, bytesSource({})), RandomSourceError);
  EXPECT_EQ(settings.string("deviceId"), "abc123");
}

TEST_F(AuthHandlerTest, SecureRandomIntRejectsZeroBoundAndReportsSourceFailure) {
  AuthHandler auth(settings, wordsSource({1, 2, 0xfffffffe}));
  EXPECT_THROW(auth.secureRandomInt(0), std::invalid_argument);
  EXPECT_EQ(auth.secureRandomInt(0xffffffff), 0xfffffffeu);
  try {
    auth.secureRandomInt(10);
    FAIL() << "expected RandomSourceError";
  } catch (const RandomSourceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("secure random source failed: ", 0), 0u) << e.what();
  }
}

TEST_F(AuthHandlerTest, ValidatePinMatchesExactBytesOnly) {
  AuthHandler auth(settings, wordsSource({1, 1234}));
  ASSERT_EQ(auth.sessionPin(), "1234");
  const struct {
    std::string_view pin;
    bool valid;
  } cases[] = {
      {"1234", true},
      {"1234 ", false},
      {" 1234", false},
      {"123", false},
      {"", false},
      {"1235", false},
      {"0234", false},
      {"12345", false},
      {"１２３４", false},  // fullwidth digits
      {std::string_view("1234\0", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pin));
    EXPECT_EQ(auth.validatePin(c.pin), c.valid);
  }
}

TEST_F(AuthHandlerTest, SystemRandomSourceYieldsDigits) {
  std::vector<std::uint8_t> buffer(1 << 16, 0);
  ASSERT_TRUE(AuthHandler::systemRandom(buffer));
  EXPECT_TRUE(std::any_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b != 0; }));

  AuthHandler auth(settings);
  EXPECT_TRUE(std::regex_match(auth.deviceId(), std::regex("[0-9]{6}"))) << auth.deviceId();
  EXPECT_TRUE(std::regex_match(auth.sessionPin(), std::regex("[0-9]{4}"))) << auth.sessionPin();
  EXPECT_EQ(settings.string("deviceId"), auth.deviceId());
}

class AuthHandlerAttemptsTest : public AuthHandlerTest {
 protected:
  FakeClock clock;
  AuthHandler auth{settings, wordsSource({1, 2}), clock.function()};

  void failAt(std::chrono::milliseconds t, const std::string& key = "10.0.0.1") {
    clock.set(t);
    auth.recordFailedAttempt(key);
  }
};

TEST_F(AuthHandlerAttemptsTest, MoreThanFourFailuresWithinSixtySecondsBlock) {
  using ms = std::chrono::milliseconds;
  struct Step {
    ms at;
    bool blockedAfter;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"four within 59 s", {{0s, false}, {20s, false}, {40s, false}, {59s, false}}},
      {"fifth within 60 s", {{0s, false}, {15s, false}, {30s, false}, {45s, false}, {59999ms, true}}},
      {"one exactly 60 s old is dropped", {{0s, false}, {15s, false}, {30s, false}, {45s, false}, {60s, false}}},
      {"61 s apart never block",
       {{0s, false}, {61s, false}, {122s, false}, {183s, false}, {244s, false}, {305s, false}, {366s, false}}},
      {"the window slides",
       {{0s, false}, {1s, false}, {2s, false}, {3s, false}, {60500ms, false}, {60900ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.name;
    for (const Step& step : c.steps) {
      failAt(step.at, key);
      EXPECT_EQ(auth.isBlocked(key), step.blockedAfter) << "after the attempt at " << step.at.count() << " ms";
    }
  }
}

TEST_F(AuthHandlerAttemptsTest, BlockLastsSixHundredSecondsFromTheFifthFailure) {
  for (auto t : {0s, 1s, 2s, 3s, 4s}) failAt(t);
  EXPECT_TRUE(auth.isBlocked("10.0.0.1"));
  clock.set(4s + 599999ms);
  EXPECT_TRUE(auth.isBlocked("10.0.0.1"));
  clock.set(604s);
  EXPECT_FALSE(auth.isBlocked("10.0.0.1"));
  clock.set(10000s);
  EXPECT_FALSE(auth.isBlocked("10.0.0.1"));
}

TEST_F(AuthHandlerAttemptsTest, KeysAreCountedAndBlockedIndependently) {
  for (auto t : {0s, 1s, 2s, 3s}) {
    failAt(t, "a");
    failAt(t, "b");
  }
  failAt(4s, "a");
  EXPECT_TRUE(auth.isBlocked("a"));
  EXPECT_FALSE(auth.isBlocked("b"));
  EXPECT_FALSE(auth.isBlocked("never-seen"));
  failAt(5s, "b");
  EXPECT_TRUE(auth.isBlocked("b"));
}

}  // namespace
}  // namespace corvane
