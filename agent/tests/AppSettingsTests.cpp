#include "CorvaneAgent/AppSettings.h"

#include <gtest/gtest.h>

#include "tests/TempDir.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites the file in place (same inode), as an editor saving over it might.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

rapidjson::Document parseFile(const fs::path& path) {
  const std::string text = readFile(path);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  return doc;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

class AppSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "corvane" / "settings.json";
  AppSettings settings{file};
};

TEST_F(AppSettingsTest, EmptyStoreReadsDefaultsAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(settings.maxAXTreeDepth(), 5);
  EXPECT_EQ(settings.serverPort(), 8000);
  EXPECT_TRUE(settings.trustedDevices().empty());
  EXPECT_EQ(settings.connectionMode(), "direct");
  EXPECT_EQ(settings.relayURL(), "wss://relay.corvane.app");
  EXPECT_EQ(settings.string("deviceId"), std::nullopt);
  EXPECT_EQ(settings.integer("serverPort"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(AppSettingsTest, OnlyIntegralNumbersReadAsIntegers) {
  constexpr auto absent = std::optional<std::int64_t>();
  const struct {
    const char* json;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"9000", 9000},
      {"9000.0", 9000},
      {"9e3", 9000},
      {"0", 0},
      {"70000", 70000},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"\"9000\"", absent},
      {"9000.5", absent},
      {"true", absent},
      {"null", absent},
      {"{}", absent},
      {"[9000]", absent},
      {"9223372036854775808", absent},
      {"1e19", absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(file, std::string(R"({"com.corvane.agent.serverPort": )") + c.json + "}");
    EXPECT_EQ(settings.integer("serverPort"), c.expected);
    EXPECT_EQ(settings.serverPort(), c.expected.value_or(8000));
  }
}

TEST_F(AppSettingsTest, EveryReadSeesHandEditsOfTheFile) {
  settings.setString("connectionMode", "relay");
  ASSERT_EQ(settings.connectionMode(), "relay");

  // Same size, same inode: only the content tells the versions apart.
  writeFile(file, R"({"com.corvane.agent.connectionMode": "both1"})");
  EXPECT_EQ(settings.connectionMode(), "both1");
  writeFile(file, R"({"com.corvane.agent.connectionMode": "both2"})");
  EXPECT_EQ(settings.connectionMode(), "both2");

  writeFile(file, R"({"com.corvane.agent.serverPort": 9001, "com.corvane.agent.maxAXTreeDepth": 12})");
  EXPECT_EQ(settings.connectionMode(), "direct");
  EXPECT_EQ(settings.serverPort(), 9001);
  EXPECT_EQ(settings.maxAXTreeDepth(), 12);

  fs::remove(file);
  EXPECT_EQ(settings.serverPort(), 8000);
}

TEST_F(AppSettingsTest, StringsAreReadAsStoredUnderThePrefix) {
  writeFile(file, R"({
    "com.corvane.agent.connectionMode": "carrier-pigeon",
    "com.corvane.agent.deviceId": 123456,
    "relayURL": "wss://unprefixed.example"
  })");
  EXPECT_EQ(settings.connectionMode(), "carrier-pigeon");
  EXPECT_EQ(settings.string("deviceId"), std::nullopt);
  EXPECT_EQ(settings.relayURL(), "wss://relay.corvane.app");

  settings.setString("relayURL", "wss://relay.example/ü");
  EXPECT_EQ(settings.relayURL(), "wss://relay.example/ü");
  rapidjson::Document doc = parseFile(file);
  ASSERT_TRUE(doc.IsObject());
  ASSERT_TRUE(doc.HasMember("com.corvane.agent.relayURL"));
  EXPECT_STREQ(doc["com.corvane.agent.relayURL"].GetString(), "wss://relay.example/ü");
  EXPECT_STREQ(doc["relayURL"].GetString(), "wss://unprefixed.example");
}

TEST_F(AppSettingsTest, WritesAreAtomicReadableAndKeepEveryOtherKey) {
  const std::string original = R"({
    "org.example.other": true,
    "com.corvane.agent.futureFeature": {"nested": [1, 2.5, "x", null]},
    "com.corvane.agent.serverPort": 9001,
    "com.corvane.agent.connectionMode": "relay",
    "huge": 12345678901234567890,
    "pi": 3.141592653589793,
    "name": "Zoë 🚀"
  })";
  writeFile(file, original);
  rapidjson::Document before;
  before.Parse(original.c_str());

  settings.setString("connectionMode", "both");
  settings.addTrustedDevice("c1", "Phone");
  settings.removeTrustedDevice("unknown");

  rapidjson::Document after = parseFile(file);
  ASSERT_TRUE(after.IsObject());
  for (const auto& member : before.GetObject()) {
    const std::string name = member.name.GetString();
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.HasMember(member.name));
    if (name == "com.corvane.agent.connectionMode") {
      EXPECT_STREQ(after[member.name].GetString(), "both");
    } else {
      EXPECT_TRUE(after[member.name] == member.value);
    }
  }
  EXPECT_EQ(after.MemberCount(), before.MemberCount() + 1);  // trustedDevices
  EXPECT_EQ(settings.trustedDevices(), (std::map<std::string, std::string>{{"c1", "Phone"}}));

  // One member per line, so the file can be edited by hand.
  EXPECT_NE(readFile(file).find("\n  \"org.example.other\": true,\n"), std::string::npos);
  // No temporary files are left behind.
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()), fs::directory_iterator());
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

TEST_F(AppSettingsTest, TrustedDevicesAddReplaceAndRemove) {
  settings.addTrustedDevice("a", "Phone");
  settings.addTrustedDevice("b", "Laptop");
  settings.addTrustedDevice("a", "Tablet");
  EXPECT_EQ(settings.trustedDevices(),
            (std::map<std::string, std::string>{{"a", "Tablet"}, {"b", "Laptop"}}));

  settings.removeTrustedDevice("b");
  EXPECT_EQ(settings.trustedDevices(), (std::map<std::string, std::string>{{"a", "Tablet"}}));

  rapidjson::Document doc = parseFile(file);
  const rapidjson::Value& stored = doc["com.corvane.agent.trustedDevices"];
  ASSERT_TRUE(stored.IsObject());
  EXPECT_EQ(stored.MemberCount(), 1u);
  EXPECT_STREQ(stored["a"].GetString(), "Tablet");
}

TEST_F(AppSettingsTest, RemovingAnUnknownIdStillWritesTheKey) {
  settings.removeTrustedDevice("ghost");
  rapidjson::Document doc = parseFile(file);
  ASSERT_TRUE(doc.IsObject());
  ASSERT_TRUE(doc.HasMember("com.corvane.agent.trustedDevices"));
  EXPECT_TRUE(doc["com.corvane.agent.trustedDevices"].IsObject());
  EXPECT_EQ(doc["com.corvane.agent.trustedDevices"].MemberCount(), 0u);
}

TEST_F(AppSettingsTest, TrustedDevicesReadAsEmptyUnlessEveryValueIsAString) {
  const struct {
    const char* json;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {R"({"a": "Phone", "b": "Laptop"})", {{"a", "Phone"}, {"b", "Laptop"}}},
      {R"({"a": "Phone", "b": 1})", {}},
      {R"({"a": null})", {}},
      {R"({"a": {"name": "Phone"}})", {}},
      {R"(["a", "Phone"])", {}},
      {R"("a")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(file, std::string(R"({"com.corvane.agent.trustedDevices": )") + c.json + "}");
    EXPECT_EQ(settings.trustedDevices(), c.expected);
  }
}

TEST_F(AppSettingsTest, CorruptFileIsMovedAsideOnceAndReplacedByTheNextWrite) {
  const std::string cases[] = {
      R"({"com.corvane.agent.serverPort": 9000)",
      R"([1, 2])",
      R"("just text")",
      "",
      "{\"com.corvane.agent.relayURL\": \"\xff\"}",
      R"({} {})",
  };
  int index = 0;
  for (const std::string& bad : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    const fs::path path = dir.path() / std::to_string(index++) / "settings.json";
    fs::path aside = path;
    aside += ".corrupt";
    writeFile(aside, "an older corrupt file");
    writeFile(path, bad);
    AppSettings store(path);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.serverPort(), 8000);
    EXPECT_EQ(store.relayURL(), "wss://relay.corvane.app");
    EXPECT_TRUE(store.trustedDevices().empty());
    const std::vector<std::string> logged = lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("[AppSettings] settings.json ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(aside.string()), std::string::npos) << logged[0];

    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readFile(aside), bad);

    store.setString("connectionMode", "relay");
    rapidjson::Document doc = parseFile(path);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc.MemberCount(), 1u);
    EXPECT_EQ(store.connectionMode(), "relay");
    EXPECT_EQ(readFile(aside), bad);
  }
}

TEST_F(AppSettingsTest, WriteToAnUnusableLocationLogsAndDoesNotThrow) {
  writeFile(dir.path() / "blocker", "a file where a directory is needed");
  AppSettings store(dir.path() / "blocker" / "corvane" / "settings.json");

  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(store.setString("connectionMode", "relay"));
  EXPECT_NO_THROW(store.addTrustedDevice("a", "Phone"));
  const std::vector<std::string> logged = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(logged.size(), 2u);
  for (const std::string& line : logged) EXPECT_EQ(line.rfind("[AppSettings] could not save", 0), 0u) << line;
  EXPECT_EQ(store.connectionMode(), "direct");
}

TEST_F(AppSettingsTest, InvalidUtf8IsRefusedRatherThanSpoilingTheFile) {
  settings.setString("connectionMode", "relay");
  ::testing::internal::CaptureStderr();
  settings.addTrustedDevice("a", "Phone \xff");
  settings.setString("relayURL", "wss://\xc3");
  const std::vector<std::string> logged = lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(settings.connectionMode(), "relay");
  EXPECT_TRUE(settings.trustedDevices().empty());
  EXPECT_EQ(settings.relayURL(), "wss://relay.corvane.app");
  EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
}

TEST_F(AppSettingsTest, ConcurrentAddAndRemoveLoseNothing) {
  constexpr int count = 100;
  std::string initial = R"({"com.corvane.agent.trustedDevices": {)";
  for (int i = 0; i < count; ++i) {
    initial += (i ? ", \"r" : "\"r") + std::to_string(i) + "\": \"old\"";
  }
  writeFile(file, initial + "}}");

  std::latch start(2);
  std::thread adder([&] {
    start.arrive_and_wait();
    for (int i = 0; i < count; ++i) settings.addTrustedDevice("a" + std::to_string(i), "new");
  });
  std::thread remover([&] {
    start.arrive_and_wait();
    for (int i = 0; i < count; ++i) settings.removeTrustedDevice("r" + std::to_string(i));
  });
  adder.join();
  remover.join();

  std::map<std::string, std::string> expected;
  for (int i = 0; i < count; ++i) expected["a" + std::to_string(i)] = "new";
  EXPECT_EQ(settings.trustedDevices(), expected);
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppSettingsPathTest, DefaultPathFollowsXdgConfigHome) {
  const struct {
    const char* xdg;
    const char* expected;
  } cases[] = {
      {"/xdg/config", "/xdg/config/corvane/settings.json"},
      {"", "/home/someone/.config/corvane/settings.json"},
      {nullptr, "/home/someone/.config/corvane/settings.json"},
      {"relative/config", "/home/someone/.config/corvane/settings.json"},
  };
  ScopedEnv home("HOME", "/home/someone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(AppSettings::defaultPath(), fs::path(c.expected));
  }
}

}  // namespace
}  // namespace corvane
