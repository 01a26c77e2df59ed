#include "CorvaneRelay/RelayTarget.h"

#include "CorvaneAgent/StaticFileHandler.h"

namespace corvane::relay {
namespace {

bool isSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

bool isValidDeviceId(std::string_view deviceId) {
  if (deviceId.empty() || deviceId.size() > kMaxDeviceIdLength) return false;
  for (unsigned char c : deviceId) {
    if (!isSafe(c)) return false;
  }
  return true;
}

RelayTargetResult parseRelayTarget(std::string_view target) {
  using F = RelayTargetResult::Failure;
  std::size_t queryStart = target.find('?');
  std::string_view path = target.substr(0, queryStart);
  std::string_view query = queryStart == std::string_view::npos ? std::string_view{} : target.substr(queryStart + 1);

  RelayTargetResult result;
  if (path == "/agent") {
    result.target.role = RelayRole::agent;
  } else if (path == "/client") {
    result.target.role = RelayRole::phone;
  } else {
    return {F::unknownPath, {}};
  }

  std::optional<std::string> deviceId;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    std::size_t equals = item.find('=');
    if (item.substr(0, equals) != "deviceId") continue;
    if (deviceId || equals == std::string_view::npos) return {F::badDeviceId, {}};
    deviceId = percentDecode(item.substr(equals + 1));
    if (!deviceId) return {F::badDeviceId, {}};
  }
  if (!deviceId || !isValidDeviceId(*deviceId)) return {F::badDeviceId, {}};
  result.target.deviceId = std::move(*deviceId);
  return result;
}

bool originMatchesHost(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  if (!host) return false;
  std::size_t schemeEnd = origin->find("://");
  if (schemeEnd == std::string_view::npos) return false;
  std::string_view authority = origin->substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find('/'));
  auto originHost = parseHostHeader(authority);
  auto requestHost = parseHostHeader(*host);
  return originHost && requestHost && originHost->host == requestHost->host;
}

}  // namespace corvane::relay
