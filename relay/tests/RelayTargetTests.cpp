#include "CorvaneRelay/RelayTarget.h"

#include <gtest/gtest.h>

#include "CorvaneRelay/RelayCommandLine.h"

namespace corvane::relay {
namespace {

TEST(RelayTarget, ReadsRoleAndDeviceIdAndRefusesEverythingElse) {
  using F = RelayTargetResult::Failure;
  struct Case {
    std::string target;
    RelayTargetResult expected;
  };
  const std::string longest(kMaxDeviceIdLength, '7');
  const std::vector<Case> cases = {
      {"/agent?deviceId=123456", {F::none, {RelayRole::agent, "123456"}}},
      {"/client?deviceId=123456", {F::none, {RelayRole::phone, "123456"}}},
      {"/client?v=3&deviceId=A-z_0.9~", {F::none, {RelayRole::phone, "A-z_0.9~"}}},
      {"/agent?deviceId=%31%32", {F::none, {RelayRole::agent, "12"}}},
      {"/agent?deviceId=" + longest, {F::none, {RelayRole::agent, longest}}},
      {"/agent?deviceId=" + longest + "7", {F::badDeviceId, {}}},
      {"/agent", {F::badDeviceId, {}}},
      {"/agent?deviceId=", {F::badDeviceId, {}}},
      {"/agent?deviceId", {F::badDeviceId, {}}},
      {"/agent?deviceId=1&deviceId=2", {F::badDeviceId, {}}},
      {"/agent?deviceId=a%2Fb", {F::badDeviceId, {}}},
      {"/agent?deviceId=a%2", {F::badDeviceId, {}}},
      {"/agent?deviceId=a%zz", {F::badDeviceId, {}}},
      {"/agent?deviceId=a%00b", {F::badDeviceId, {}}},
      {"/client?deviceId=../etc", {F::badDeviceId, {}}},
      {"/client?deviceId=a+b", {F::badDeviceId, {}}},
      {"/client?deviceId=\xC3\xBC", {F::badDeviceId, {}}},
      {"/", {F::unknownPath, {}}},
      {"/agent/?deviceId=1", {F::unknownPath, {}}},
      {"/Agent?deviceId=1", {F::unknownPath, {}}},
      {"/clients?deviceId=1", {F::unknownPath, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelayTarget(c.target), c.expected) << c.target;
}

TEST(RelayTarget, OriginMustNameTheRequestedHost) {
  using O = std::optional<std::string_view>;
  EXPECT_TRUE(originMatchesHost(O{}, O{"relay.example.net"})) << "not a browser";
  EXPECT_TRUE(originMatchesHost(O{"https://relay.example.net"}, O{"relay.example.net:8080"}))
      << "a proxy ending TLS changes the port";
  EXPECT_TRUE(originMatchesHost(O{"http://LOCALHOST:9000"}, O{"localhost:9000"}));
  EXPECT_FALSE(originMatchesHost(O{"https://evil.example"}, O{"relay.example.net"}));
  EXPECT_FALSE(originMatchesHost(O{"null"}, O{"relay.example.net"}));
  EXPECT_FALSE(originMatchesHost(O{"https://relay.example.net"}, O{}));
}

TEST(RelayCommandLine, ReadsOptionsAndRefusesBadOnes) {
  RelayCommandLine all;
  all.port = 0;
  all.bindAddress = "127.0.0.1";
  all.tlsCert = "c.pem";
  all.tlsKey = "k.pem";
  all.webRoot = "/srv/web";
  all.maxConnections = 10;
  EXPECT_EQ(parseRelayCommandLine({"--port", "0", "--bind", "127.0.0.1", "--tls-cert", "c.pem", "--tls-key",
                                   "k.pem", "--web", "/srv/web", "--max-connections", "10"})
                .values,
            all);
  EXPECT_EQ(parseRelayCommandLine({}).values, RelayCommandLine{});
  EXPECT_TRUE(parseRelayCommandLine({"--help"}).help);

  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "-1"},       {"--port", "80x"},  {"--port"},
      {"--bind", "host"},  {"--tls-cert", "c.pem"}, {"--tls-key", "k"}, {"--max-connections", "0"},
      {"--verbose"},       {"extra"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parseRelayCommandLine(args).error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace corvane::relay
