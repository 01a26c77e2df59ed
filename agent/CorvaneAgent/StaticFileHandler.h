#pragma once

// Answers every HTTP request on the listener that is not a WebSocket upgrade:
// the web client's files, the window icons and the loopback-only auto-token.
// A pure function of the request and the directories it serves from (it reads
// the files on every call), so it is tested without sockets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The parts of an HTTP request the handler looks at.
struct StaticRequest {
  std::string method = "GET";
  std::string target = "/";
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version = 11;
  // The Host header, absent when the request has none.
  std::optional<std::string> host;
  // The textual address of the peer ("127.0.0.1", "::1", "192.168.1.20").
  std::string peerAddress;
  bool operator==(const StaticRequest&) const = default;
};

// A complete response; headers in the order they are written.
struct StaticResponse {
  unsigned version = 11;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header with that name (case-sensitive), or absent.
  std::optional<std::string> header(std::string_view name) const;
  bool operator==(const StaticResponse&) const = default;
};

// A Host header split into host name and port. IPv6 literals keep their
// brackets ("[::1]"); the host is lower-cased.
struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const HostAndPort&) const = default;
};

// Absent when the text is not "host" or "host:port" with a decimal port.
std::optional<HostAndPort> parseHostHeader(std::string_view text);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped IPv6 forms.
bool isLoopbackAddress(std::string_view address);

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' wss: ws:; img-src 'self' blob:; style-src 'self' 'unsafe-inline'";

class StaticFileHandler {
 public:
  StaticFileHandler(std::filesystem::path rootPath, std::optional<std::filesystem::path> iconDir,
                    std::optional<std::string> autoToken);

  StaticResponse handle(const StaticRequest& request) const;

  // The Content-Type for a file path, by its lower-cased extension.
  static std::string mimeType(const std::filesystem::path& path);

 private:
  static StaticResponse sendText(std::string_view text, unsigned version);
  static StaticResponse send404();
  bool mayReceiveAutoToken(const StaticRequest& request) const;

  std::string rootPath_;
  std::optional<std::string> iconDir_;
  std::optional<std::string> autoToken_;
};

}  // namespace corvane
