#pragma once

// What an upgrade request to the relay asks for: "/agent?deviceId=ID" from a
// desktop agent, "/client?deviceId=ID" from a phone. Pure functions, tested
// without sockets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

enum class RelayRole { agent, phone };

// Longest device id accepted.
inline constexpr std::size_t kMaxDeviceIdLength = 64;

// 1 to 64 characters, each a letter, digit, '-', '.', '_' or '~' (the
// characters a URL never needs to escape, so ids travel and log verbatim).
bool isValidDeviceId(std::string_view deviceId);

struct RelayTarget {
  RelayRole role = RelayRole::agent;
  std::string deviceId;
  bool operator==(const RelayTarget&) const = default;
};

struct RelayTargetResult {
  enum class Failure {
    none,
    unknownPath,   // neither /agent nor /client
    badDeviceId,   // missing, repeated, badly escaped or not a valid id
  };
  Failure failure = Failure::none;
  RelayTarget target;
  bool operator==(const RelayTargetResult&) const = default;
};

// The path must be exactly "/agent" or "/client"; the query must hold one
// "deviceId" item (percent-escapes decoded); other items are ignored.
RelayTargetResult parseRelayTarget(std::string_view target);

// True when a browser's Origin names the host the request was sent to.
// Ports and schemes are not compared, so a relay behind a proxy that ends
// TLS still recognises its own pages. No Origin (not a browser) is allowed.
bool originMatchesHost(std::optional<std::string_view> origin, std::optional<std::string_view> host);

}  // namespace corvane::relay
