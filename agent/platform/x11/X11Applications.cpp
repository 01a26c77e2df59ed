#include "platform/x11/X11Applications.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/x11/X11Connection.h"

namespace corvane::platform::x11 {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long maxIconSide = 1024;

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat); the largest value when unknown, so those come last.
unsigned long long startTime(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name (field 2) may hold spaces and parentheses: skip to the
  // last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return ~0ull;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return ~0ull;
}

// $XDG_DATA_HOME/applications, then $XDG_DATA_DIRS/*/applications.
std::vector<fs::path> applicationDirectories() {
  std::vector<fs::path> dirs;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
    dirs.push_back(fs::path(home) / "applications");
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    dirs.push_back(fs::path(user) / ".local" / "share" / "applications");
  }
  std::string dataDirs = "/usr/local/share:/usr/share";
  if (const char* value = std::getenv("XDG_DATA_DIRS"); value && *value) dataDirs = value;
  std::istringstream parts(dataDirs);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (!part.empty()) dirs.push_back(fs::path(part) / "applications");
  }
  return dirs;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A desktop file id may only name a file inside the applications directory.
bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The StartupWMClass value of a desktop file; empty when it has none.
std::string startupWMClass(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  bool mainGroup = false;
  for (int lines = 0; std::getline(in, line) && lines < 2000; ++lines) {
    if (!line.empty() && line.front() == '[') {
      mainGroup = line.rfind("[Desktop Entry]", 0) == 0;
      continue;
    }
    if (mainGroup && line.rfind("StartupWMClass=", 0) == 0) return line.substr(15);
  }
  return {};
}

struct AppWindows {
  std::int64_t pid = 0;
  std::vector<ClientWindow> windows;  // front to back
};

// The applications of the client list, keyed by pid, windows front to back.
std::vector<AppWindows> groupByPID(const std::vector<ClientWindow>& clients) {
  std::vector<AppWindows> apps;
  for (const ClientWindow& client : clients) {
    if (!client.pid || client.desktop) continue;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppWindows& a) { return a.pid == *client.pid; });
    if (it == apps.end()) {
      apps.push_back({*client.pid, {}});
      it = apps.end() - 1;
    }
    it->windows.push_back(client);
  }
  return apps;
}

}  // namespace

X11Applications::X11Applications(std::shared_ptr<SharedConnection> connection)
    : connection_(std::move(connection)) {}

std::optional<std::string> X11Applications::desktopFileId(const std::vector<std::string>& candidates,
                                                          const std::string& wmClass) {
  const auto dirs = applicationDirectories();
  std::error_code ec;
  for (const std::string& candidate : candidates) {
    if (!plainName(candidate)) continue;
    for (const auto& dir : dirs) {
      if (fs::is_regular_file(dir / (candidate + ".desktop"), ec)) return candidate;
    }
  }
  if (wmClass.empty()) return std::nullopt;
  std::lock_guard lock(cacheMutex_);
  if (auto it = startupClassCache_.find(wmClass); it != startupClassCache_.end()) return it->second;
  std::optional<std::string> found;
  for (const auto& dir : dirs) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && !found; it.increment(ec)) {
      const fs::path& file = it->path();
      if (file.extension() != ".desktop") continue;
      if (startupWMClass(file) == wmClass) found = file.stem().string();
    }
    if (found) break;
    ec.clear();
  }
  startupClassCache_.emplace(wmClass, found);
  return found;
}

std::vector<RunningApplication> X11Applications::runningApplications() {
  std::optional<std::vector<ClientWindow>> clients;
  {
    std::lock_guard lock(connection_->mutex);
    clients = listClients(*connection_->connection);
  }
  if (!clients) return {};
  std::vector<std::pair<unsigned long long, RunningApplication>> apps;
  for (const AppWindows& app : groupByPID(*clients)) {
    const ClientWindow& front = app.windows.front();
    RunningApplication entry;
    entry.pid = app.pid;
    entry.localizedName = applicationName(front).value_or(std::to_string(app.pid));
    std::vector<std::string> candidates;
    if (front.applicationId) candidates.push_back(*front.applicationId);
    if (front.instanceName) candidates.push_back(*front.instanceName);
    if (front.className) {
      candidates.push_back(*front.className);
      candidates.push_back(lower(*front.className));
    }
    entry.bundleIdentifier = desktopFileId(candidates, front.className.value_or(""));
    if (!entry.bundleIdentifier && front.className && !front.className->empty()) {
      entry.bundleIdentifier = front.className;
    }
    apps.emplace_back(startTime(app.pid), std::move(entry));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RunningApplication> out;
  for (auto& [time, app] : apps) out.push_back(std::move(app));
  return out;
}

std::optional<RunningApplication> X11Applications::applicationWithPID(std::int64_t pid) {
  for (auto& app : runningApplications()) {
    if (app.pid == pid) return std::move(app);
  }
  return std::nullopt;
}

std::optional<IconImage> X11Applications::largestIcon(const std::vector<unsigned long>& items) {
  std::size_t best = 0, bestWidth = 0, bestHeight = 0;
  for (std::size_t i = 0; i + 2 <= items.size();) {
    const unsigned long width = items[i], height = items[i + 1];
    if (width == 0 || height == 0 || width > maxIconSide || height > maxIconSide) break;
    const std::size_t pixels = width * height;
    if (pixels > items.size() - i - 2) break;  // a truncated image ends the list
    if (pixels > bestWidth * bestHeight) best = i + 2, bestWidth = width, bestHeight = height;
    i += 2 + pixels;
  }
  if (bestWidth == 0) return std::nullopt;
  IconImage image;
  image.width = static_cast<std::uint32_t>(bestWidth);
  image.height = static_cast<std::uint32_t>(bestHeight);
  image.bgra.resize(bestWidth * bestHeight * 4);
  for (std::size_t p = 0; p < bestWidth * bestHeight; ++p) {
    // Each item holds one 0xAARRGGBB pixel in its low 32 bits.
    const auto argb = static_cast<std::uint32_t>(items[best + p]);
    const unsigned a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    auto premultiply = [a](unsigned c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
    image.bgra[p * 4] = premultiply(b);
    image.bgra[p * 4 + 1] = premultiply(g);
    image.bgra[p * 4 + 2] = premultiply(r);
    image.bgra[p * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

std::optional<IconImage> X11Applications::iconImage(std::int64_t pid) {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_->connection;
  auto clients = listClients(c);
  if (!clients) return std::nullopt;
  ErrorTrap trap(c.display());
  std::optional<IconImage> best;
  for (const ClientWindow& client : *clients) {
    if (!client.pid || *client.pid != pid) continue;
    auto items = c.longs(client.id, c.atom("_NET_WM_ICON"), 1 << 22);
    if (!items) continue;
    auto icon = largestIcon(*items);
    if (icon && (!best || icon->width * icon->height > best->width * best->height)) best = std::move(icon);
  }
  return best;
}

bool X11Applications::activate(std::int64_t pid) {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_->connection;
  auto clients = listClients(c);
  if (!clients) return false;
  std::vector<::Window> windows;
  for (const ClientWindow& client : *clients) {
    if (client.pid && *client.pid == pid && client.viewable) windows.push_back(client.id);
  }
  if (windows.empty()) return false;
  ErrorTrap trap(c.display());
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) requestActivate(c, *it);
  trap.sync();
  return true;
}

}  // namespace corvane::platform::x11
