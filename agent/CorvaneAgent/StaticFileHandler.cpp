#include "CorvaneAgent/StaticFileHandler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The path part of a request target: the first non-empty piece between "?"
// characters, or the whole target when there is none.
std::string requestPath(const std::string& target) {
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('?', start);
    if (end == std::string::npos) end = target.size();
    if (end > start) return target.substr(start, end - start);
    start = end + 1;
  }
  return target;
}

// Every ".." removed, left to right, in one pass.
std::string withoutDotDot(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path.compare(i, 2, "..") == 0) {
      i += 2;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// True when `candidate`, with every symlink resolved, lies inside `root`
// (also resolved). A root that does not exist contains nothing.
bool liesInside(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return false;
  fs::path realFile = fs::canonical(candidate, ec);
  if (ec) return false;
  auto [rootEnd, fileIt] = std::mismatch(realRoot.begin(), realRoot.end(), realFile.begin(), realFile.end());
  return rootEnd == realRoot.end();
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::string> StaticResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<HostAndPort> parseHostHeader(std::string_view text) {
  if (text.empty()) return std::nullopt;
  HostAndPort out;
  std::string_view rest;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    out.host = lowered(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    out.host = lowered(text.substr(0, colon));
    if (out.host.empty()) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  unsigned value = 0;
  auto digits = rest.substr(1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

bool isLoopbackAddress(std::string_view address) {
  std::string text = lowered(address);
  if (text == "::1") return true;
  if (text.starts_with("::ffff:")) text = text.substr(7);
  return text.starts_with("127.");
}

StaticFileHandler::StaticFileHandler(fs::path rootPath, std::optional<fs::path> iconDir,
                                     std::optional<std::string> autoToken)
    : rootPath_(withoutTrailingSeparators(rootPath.string())), autoToken_(std::move(autoToken)) {
  if (iconDir) iconDir_ = withoutTrailingSeparators(iconDir->string());
}

std::string StaticFileHandler::mimeType(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext = lowered(ext.substr(1));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "application/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

StaticResponse StaticFileHandler::sendText(std::string_view text, unsigned version) {
  StaticResponse response;
  response.version = version;
  response.status = 200;
  response.headers = {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(text.size())}};
  response.body = std::string(text);
  return response;
}

StaticResponse StaticFileHandler::send404() {
  StaticResponse response;
  response.version = 11;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "9"}};
  response.body = "Not Found";
  return response;
}

// The token admits its holder with full control, so it goes only to a
// process on this machine that addressed the agent by a loopback name. A
// page from elsewhere that rebinds its own DNS name to 127.0.0.1 still
// sends that name as Host and is refused.
bool StaticFileHandler::mayReceiveAutoToken(const StaticRequest& request) const {
  if (!isLoopbackAddress(request.peerAddress) || !request.host) return false;
  auto host = parseHostHeader(*request.host);
  if (!host) return false;
  return host->host == "localhost" || host->host == "127.0.0.1" || host->host == "[::1]";
}

StaticResponse StaticFileHandler::handle(const StaticRequest& request) const {
  std::string path = requestPath(request.target);

  if (path == "/auto-token" && autoToken_) {
    if (!mayReceiveAutoToken(request)) return send404();
    return sendText(*autoToken_, request.version);
  }
  if (path == "/") path = "/index.html";
  const std::string safePath = withoutDotDot(path);

  // Each candidate with the directory it must stay inside.
  std::vector<std::pair<std::string, std::string>> candidates;
  if (iconDir_ && safePath.starts_with("/icons/")) {
    candidates.emplace_back(*iconDir_ + safePath.substr(6), *iconDir_);
  }
  candidates.emplace_back(rootPath_ + safePath, rootPath_);
  candidates.emplace_back(rootPath_ + "/public" + safePath, rootPath_ + "/public");

  for (const auto& [candidate, root] : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    if (!liesInside(candidate, root)) continue;
    auto data = readWholeFile(candidate);
    if (!data) return send404();
    StaticResponse response;
    response.version = request.version;
    response.status = 200;
    response.headers = {{"Content-Type", mimeType(candidate)},
                        {"Content-Length", std::to_string(data->size())},
                        {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
    response.body = std::move(*data);
    return response;
  }
  return send404();
}

}  // namespace corvane
