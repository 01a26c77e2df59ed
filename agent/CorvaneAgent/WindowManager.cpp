#include "CorvaneAgent/WindowManager.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>

#include "platform/Platform.h"

namespace corvane {
namespace {

constexpr double minimumSide = 50;  // listed windows are strictly larger
constexpr std::size_t maxStemLength = 200;

bool isAgentOwnerName(std::string_view name) { return name == "CorvaneAgent" || name == "Corvane"; }

std::filesystem::path defaultIconDirectory(platform::SystemService* system) {
  std::optional<std::string> tmp;
  if (system) {
    tmp = system->environment("TMPDIR");
  } else if (const char* value = std::getenv("TMPDIR")) {
    tmp = value;
  }
  std::filesystem::path base = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : "/tmp";
  return base / "corvane-icons";
}

// The application element's window whose window number is windowId; null when
// the id cannot be a window number or no window matches.
platform::AXElementRef windowElement(platform::AccessibilityService& ax, std::int64_t pid, std::int64_t windowId) {
  if (windowId <= 0 || windowId > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return platform::findWindowElement(ax, pid, static_cast<std::uint32_t>(windowId));
}

// The first running application whose localized name is exactly `name`.
std::optional<platform::RunningApplication> applicationNamed(platform::ApplicationRegistry& registry,
                                                             const std::string& name) {
  for (auto& app : registry.runningApplications()) {
    if (app.localizedName == name) return std::move(app);
  }
  return std::nullopt;
}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void pngFlush(png_structp) {}

// Writes the bytes to a temporary file beside `file` and renames it into
// place, so a file at `file` is always a complete icon. Errors are ignored.
void writeAtomically(const std::filesystem::path& file, const Bytes& bytes) {
  std::random_device random;
  std::filesystem::path temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) std::filesystem::remove(temporary, error);
}

}  // namespace

WindowManager::WindowManager(Executor executor, const platform::Platform& platform, WindowManagerOptions options)
    : strand_(executor),
      windowServer_(platform.windowServer),
      applications_(platform.applications),
      accessibility_(platform.accessibility),
      screen_(platform.screen),
      ownPID_(platform.system ? platform.system->processID() : static_cast<std::int64_t>(::getpid())),
      iconDir_(options.iconDirectory ? *options.iconDirectory : defaultIconDirectory(platform.system.get())) {
  std::error_code ignored;
  std::filesystem::create_directories(iconDir_, ignored);
}

WindowManager::~WindowManager() = default;

// ---- public operations: each runs on the strand ---------------------------------

Task<void> WindowManager::refresh() { return strand_.run(doRefresh()); }

Task<std::vector<WindowInfo>> WindowManager::allWindows() {
  return strand_.run([](WindowManager* self) -> Task<std::vector<WindowInfo>> { co_return self->windows_; }(this));
}

Task<std::optional<AXFrame>> WindowManager::windowFrame(std::int64_t windowId) {
  return strand_.run([](WindowManager* self, std::int64_t id) -> Task<std::optional<AXFrame>> {
    if (const WindowInfo* entry = self->listed(id)) co_return entry->frame;
    co_return std::nullopt;
  }(this, windowId));
}

Task<void> WindowManager::focusWindow(std::int64_t windowId) { return strand_.run(doFocus(windowId)); }

Task<void> WindowManager::resizeForMobile(std::int64_t windowId) { return strand_.run(doResize(windowId)); }

Task<void> WindowManager::restoreWindow(std::int64_t windowId) { return strand_.run(doRestore(windowId)); }

// ---- listing -----------------------------------------------------------------------

Task<void> WindowManager::doRefresh() {
  auto descriptions = windowServer_ ? windowServer_->copyWindowList() : std::nullopt;
  if (!descriptions) co_return;  // keep the previous list

  std::vector<WindowInfo> result;
  for (const auto& d : *descriptions) {
    if (!d.number || !d.ownerName || !d.bounds) continue;
    if (!d.layer || *d.layer != 0) continue;
    if (!d.bounds->height) continue;
    const double x = d.bounds->x.value_or(0);
    const double y = d.bounds->y.value_or(0);
    const double width = d.bounds->width.value_or(0);
    const double height = *d.bounds->height;
    if (!(width > minimumSide) || !(height > minimumSide)) continue;
    const std::int64_t pid = d.ownerPID.value_or(0);
    if (pid == ownPID_ || isAgentOwnerName(*d.ownerName)) continue;

    WindowInfo info;
    info.windowId = *d.number;
    info.app = *d.ownerName;
    info.title = d.name ? *d.name : *d.ownerName;
    std::optional<platform::RunningApplication> app =
        applications_ ? applications_->applicationWithPID(pid) : std::nullopt;
    const std::string key = app && app->bundleIdentifier ? *app->bundleIdentifier : *d.ownerName;
    info.iconUrl = iconURL(key, pid);
    info.frame = AXFrame{x, y, width, height};
    info.isMinimized = false;
    info.isMobileMode = savedFrames_.contains(info.windowId);
    result.push_back(std::move(info));
  }
  windows_ = std::move(result);
}

const WindowInfo* WindowManager::listed(std::int64_t windowId) const {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const WindowInfo& w) { return w.windowId == windowId; });
  return it == windows_.end() ? nullptr : &*it;
}

// ---- icons ---------------------------------------------------------------------------

std::string WindowManager::iconFileStem(std::string_view key) {
  std::string stem;
  stem.reserve(std::min(key.size(), maxStemLength));
  for (char c : key.substr(0, maxStemLength)) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    stem.push_back(allowed ? c : '_');
  }
  // No hidden files, and neither "." nor "..".
  if (stem.empty() || stem.front() == '.') stem.insert(stem.begin(), '_');
  return stem;
}

std::optional<std::string> WindowManager::iconURL(const std::string& key, std::int64_t pid) {
  if (auto it = iconCache_.find(key); it != iconCache_.end()) return it->second;

  // Nothing is cached on failure, so the next refresh tries again.
  std::optional<platform::IconImage> image = applications_ ? applications_->iconImage(pid) : std::nullopt;
  if (!image) return std::nullopt;

  const std::string stem = iconFileStem(key);
  std::string url = "/icons/" + stem + ".png";
  const std::filesystem::path file = iconDir_ / (stem + ".png");
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    const Bytes png = encodePNG(*image);
    if (png.empty()) return std::nullopt;
    writeAtomically(file, png);  // a write error still caches the URL
  }
  iconCache_.emplace(key, url);
  return url;
}

Bytes WindowManager::encodePNG(const platform::IconImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
      image.bgra.size() != pixels * 4) {
    return {};
  }
  // Premultiplied BGRA to straight RGBA.
  std::vector<png_byte> rgba(image.bgra.size());
  for (std::size_t i = 0; i < image.bgra.size(); i += 4) {
    const unsigned b = image.bgra[i], g = image.bgra[i + 1], r = image.bgra[i + 2], a = image.bgra[i + 3];
    auto straight = [a](unsigned c) -> png_byte {
      if (a == 0) return 0;
      return static_cast<png_byte>(std::min(255u, (c * 255 + a / 2) / a));
    };
    rgba[i] = straight(r);
    rgba[i + 1] = straight(g);
    rgba[i + 2] = straight(b);
    rgba[i + 3] = static_cast<png_byte>(a);
  }

  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = rgba.data() + std::size_t{y} * image.width * 4;
  // libpng reports errors by longjmp; nothing with a destructor is created
  // between here and the end of the writes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- window actions --------------------------------------------------------------

Task<void> WindowManager::doFocus(std::int64_t windowId) {
  const WindowInfo* entry = listed(windowId);
  if (!entry || !applications_ || !accessibility_) co_return;
  auto app = applicationNamed(*applications_, entry->app);
  if (!app) co_return;
  applications_->activate(app->pid);
  if (auto element = windowElement(*accessibility_, app->pid, windowId)) {
    accessibility_->performAction(element, platform::ax::raiseAction);
  }
}

void WindowManager::setFrame(std::int64_t windowId, const std::string& appName, const AXFrame& frame) {
  if (!applications_ || !accessibility_) return;
  auto app = applicationNamed(*applications_, appName);
  if (!app) return;
  auto element = windowElement(*accessibility_, app->pid, windowId);
  if (!element) return;
  accessibility_->setAttributeValue(element, platform::ax::position, platform::AXPoint{frame.x, frame.y});
  accessibility_->setAttributeValue(element, platform::ax::size, platform::AXSize{frame.width, frame.height});
}

Task<void> WindowManager::doResize(std::int64_t windowId) {
  const WindowInfo* entry = listed(windowId);
  if (!entry || savedFrames_.contains(windowId)) co_return;
  savedFrames_.emplace(windowId, entry->frame);
  AXFrame target{505, -16, mobileWidth, mobileHeight};
  if (auto size = screen_ ? screen_->mainScreenSize() : std::nullopt) {
    target.x = size->width * 0.5 - mobileWidth / 2;
    target.y = size->height * 0.5 - mobileHeight / 2;
  }
  setFrame(windowId, entry->app, target);
}

Task<void> WindowManager::doRestore(std::int64_t windowId) {
  auto saved = savedFrames_.find(windowId);
  if (saved == savedFrames_.end()) co_return;
  const WindowInfo* entry = listed(windowId);
  if (!entry) co_return;  // stays in mobile mode until it is listed again
  setFrame(windowId, entry->app, saved->second);
  savedFrames_.erase(saved);
}

}  // namespace corvane
