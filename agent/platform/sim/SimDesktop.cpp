#include "platform/sim/SimDesktop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "platform/ProcessSystem.h"
#include "platform/sim/BitmapFont.h"

namespace corvane::platform::sim {

namespace {

std::atomic<std::uint64_t> nextDesktopToken{1};

constexpr double screenWidth = 1440;
constexpr double screenHeight = 900;
constexpr double scaleFactor = 2.0;

constexpr Color white{255, 255, 255, 255};
constexpr Color black{0, 0, 0, 255};
constexpr Color titleGray{0xE4, 0xE4, 0xE4, 255};
constexpr Color borderGray{0x90, 0x90, 0x90, 255};
constexpr Color focusBlue{0xE0, 0x90, 0x30, 255};  // BGRA
constexpr Color buttonFill{0xF8, 0xE8, 0xD8, 255};

std::string encodeUTF8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u32string decodeUTF16(std::u16string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// The character a key of the US layout types, for key events without a
// Unicode string.
std::optional<char32_t> characterForKey(std::uint16_t keyCode, bool shift) {
  static constexpr struct {
    std::uint16_t code;
    char plain, shifted;
  } keys[] = {
      {0, 'a', 'A'},  {1, 's', 'S'},  {2, 'd', 'D'},  {3, 'f', 'F'},  {4, 'h', 'H'},  {5, 'g', 'G'},
      {6, 'z', 'Z'},  {7, 'x', 'X'},  {8, 'c', 'C'},  {9, 'v', 'V'},  {11, 'b', 'B'}, {12, 'q', 'Q'},
      {13, 'w', 'W'}, {14, 'e', 'E'}, {15, 'r', 'R'}, {16, 'y', 'Y'}, {17, 't', 'T'}, {18, '1', '!'},
      {19, '2', '@'}, {20, '3', '#'}, {21, '4', '$'}, {22, '6', '^'}, {23, '5', '%'}, {24, '=', '+'},
      {25, '9', '('}, {26, '7', '&'}, {27, '-', '_'}, {28, '8', '*'}, {29, '0', ')'}, {30, ']', '}'},
      {31, 'o', 'O'}, {32, 'u', 'U'}, {33, '[', '{'}, {34, 'i', 'I'}, {35, 'p', 'P'}, {37, 'l', 'L'},
      {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'},
      {44, '/', '?'}, {45, 'n', 'N'}, {46, 'm', 'M'}, {47, '.', '>'}, {50, '`', '~'}, {36, '\n', '\n'},
      {48, '\t', '\t'}, {49, ' ', ' '},
  };
  for (const auto& key : keys) {
    if (key.code == keyCode) return static_cast<char32_t>(shift ? key.shifted : key.plain);
  }
  return std::nullopt;
}

constexpr std::uint16_t deleteKeyCode = 51;

}  // namespace

// ---- private types ------------------------------------------------------------

struct SimDesktop::App {
  std::int64_t pid = 0;
  std::string name;
  std::optional<std::string> bundleIdentifier;
  std::optional<Color> iconColor;  // no icon when absent
};

struct SimDesktop::Window {
  enum class Kind { notes, counter, clock, plain };
  std::uint32_t id = 0;
  Kind kind = Kind::plain;
  std::int64_t pid = 0;
  std::int64_t layer = 0;
  std::string ownerName;
  std::optional<std::string> name;
  SimRect frame;
  std::vector<SimWidget> widgets;
  std::uint64_t revision = 0;  // raised on every change of the window's pixels
};

struct SimDesktop::ElementKey {
  enum class Kind { application, window, widget };
  Kind kind = Kind::application;
  std::int64_t pid = 0;
  std::uint32_t windowID = 0;
  std::size_t widget = 0;
};

class SimDesktop::Element final : public AXElement {
 public:
  Element(std::uint64_t token, ElementKey key) : token(token), key(key) {}
  const std::uint64_t token;
  const ElementKey key;
};

// Runs the dialog answers, one at a time, on a thread of the desktop. The
// queue's state is shared with its thread, so an answer callback may even
// release the last reference to the desktop.
class SimDesktop::UIQueue {
 public:
  UIQueue() : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_] { run(*shared); });
    pthread_setname_np(thread_.native_handle(), "sim.ui");
  }
  ~UIQueue() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->work.push_back(std::move(work));
    }
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };

  static void run(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.cv.wait(lock, [&] { return shared.stopping || !shared.work.empty(); });
      if (shared.work.empty()) return;  // stopping, and everything queued has run
      auto work = std::move(shared.work.front());
      shared.work.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The part of a stream its thread shares with the stream object and the
// desktop (for injected stops).
struct SimDesktop::StreamState {
  std::mutex mutex;
  std::condition_variable cv;
  FrameInterval interval;
  bool started = false;
  bool stopping = false;
  std::optional<CaptureServiceError> stopError;
  StreamCallbacks callbacks;
  std::uint32_t windowID = 0;
};

class SimDesktop::Stream final : public CaptureStream {
 public:
  Stream(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<StreamState> state, std::string label)
      : desktop_(std::move(desktop)), state_(std::move(state)), label_(std::move(label)) {}

  ~Stream() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed from its own callback; the thread ends after it returns
      } else {
        thread_.join();
      }
    }
  }

  void start() override {
    {
      std::lock_guard lock(desktop_->mutex_);
      if (desktop_->nextStartError_) {
        CaptureServiceError error = *desktop_->nextStartError_;
        desktop_->nextStartError_.reset();
        throw error;
      }
      if (!desktop_->findWindow(state_->windowID)) throw CaptureServiceError(-3815, "The window is gone");
    }
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw CaptureServiceError(-3808, "The stream is already running");
    state_->started = true;
    thread_ = std::thread(&run, desktop_, state_);
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
  }

  void updateConfiguration(const StreamConfiguration& configuration) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopError) throw *state_->stopError;
      if (configuration.minimumFrameInterval) state_->interval = *configuration.minimumFrameInterval;
    }
    state_->cv.notify_all();
  }

 private:
  // The stream's queue: the first frame at once, then a frame whenever the
  // window's revision changed and the minimum interval has passed since the
  // last frame. A timescale of 0 (or a non-positive interval) delivers nothing.
  static void run(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<StreamState> state) {
    using Clock = std::chrono::steady_clock;
    std::optional<std::uint64_t> lastRevision;
    Clock::time_point lastFrame{};
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->stopping) return;
      if (state->stopError) {
        CaptureServiceError error = *state->stopError;
        auto onStopped = state->callbacks.onStopped;
        lock.unlock();
        if (onStopped) onStopped(error);
        return;
      }
      const FrameInterval interval = state->interval;
      if (interval.timescale <= 0 || interval.value <= 0) {
        state->cv.wait(lock);
        continue;
      }
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(interval.value) / interval.timescale));
      const auto now = Clock::now();
      if (lastRevision && now < lastFrame + period) {
        state->cv.wait_until(lock, lastFrame + period);
        continue;
      }
      lock.unlock();
      std::optional<PixelBuffer> buffer;
      bool gone = false;
      {
        std::lock_guard desktopLock(desktop->mutex_);
        const Window* window = desktop->findWindow(state->windowID);
        if (!window) {
          gone = true;
        } else {
          std::uint64_t revision = desktop->contentVersion(*window);
          if (!lastRevision || *lastRevision != revision) {
            buffer = desktop->render(*window);
            lastRevision = revision;
          }
        }
      }
      if (gone) {
        lock.lock();
        if (!state->stopError) state->stopError = CaptureServiceError(-3815, "The window is gone");
        continue;
      }
      if (buffer) {
        lastFrame = Clock::now();
        if (state->callbacks.onSample) {
          state->callbacks.onSample(
              CaptureSample{SampleType::screen, std::make_shared<const PixelBuffer>(std::move(*buffer))});
        }
        lock.lock();
        continue;
      }
      // Nothing changed: look again soon, well within one period.
      lock.lock();
      state->cv.wait_for(lock, std::min<Clock::duration>(period, std::chrono::milliseconds(10)));
    }
  }

  std::shared_ptr<SimDesktop> desktop_;
  std::shared_ptr<StreamState> state_;
  std::string label_;
  std::thread thread_;
};

// ---- construction -------------------------------------------------------------

std::shared_ptr<SimDesktop> SimDesktop::create(SimOptions options) {
  return std::shared_ptr<SimDesktop>(new SimDesktop(std::move(options)));
}

SimDesktop::SimDesktop(SimOptions options)
    : options_(std::move(options)),
      desktopToken_(nextDesktopToken++),
      clockStart_(std::chrono::steady_clock::now()),
      stopwatchStart_(clockStart_),
      uiQueue_(std::make_unique<UIQueue>()) {
  const std::int64_t ownPID = ::getpid();
  apps_ = {
      {systemUIPID, "SystemUIServer", "com.corvane.sim.systemui", std::nullopt},
      {notesPID, "Notes", "com.corvane.sim.notes", Color{0x40, 0xC8, 0xF8, 255}},
      {counterPID, "Counter", "com.corvane.sim.counter", Color{0x50, 0xB0, 0x30, 255}},
      {clockPID, "Clock", "com.corvane.sim.clock", Color{0x90, 0x50, 0x20, 255}},
      {badgePID, "Badge", "com.corvane.sim.badge", Color{0x30, 0x30, 0xD0, 255}},
      {ownPID, "corvane-agent", std::nullopt, Color{0x80, 0x80, 0x80, 255}},
  };
  using K = SimWidget::Kind;
  windows_ = {
      {menuBarWindowID, Window::Kind::plain, systemUIPID, 25, "SystemUIServer", "Menubar", {0, 0, 1440, 24}, {}, 0},
      {notesWindowID, Window::Kind::notes, notesPID, 0, "Notes", "Notes", {100, 100, 480, 320},
       {{K::textArea, "AXTextArea", "notes.text", std::nullopt, "Note text", {12, 36, 456, 232}, {}},
        {K::button, "AXButton", std::nullopt, "Clear", std::nullopt, {12, 280, 80, 28}, {"AXPress"}}},
       0},
      {counterWindowID, Window::Kind::counter, counterPID, 0, "Counter", "Counter", {640, 140, 320, 240},
       {{K::staticText, "AXStaticText", std::nullopt, std::nullopt, std::nullopt, {20, 60, 280, 40}, {}},
        {K::button, "AXButton", "counter.increment", "Increment", std::nullopt, {20, 140, 120, 32}, {"AXPress"}}},
       0},
      {clockWindowID, Window::Kind::clock, clockPID, 0, "Clock", std::nullopt, {1000, 180, 320, 200},
       {{K::staticText, "AXStaticText", "clock.display", std::nullopt, "Elapsed time", {20, 60, 280, 40}, {}},
        {K::button, "AXButton", std::nullopt, "Reset", std::nullopt, {20, 130, 100, 30}, {"AXPress"}}},
       0},
      {badgeWindowID, Window::Kind::plain, badgePID, 0, "Badge", "Badge", {1380, 830, 40, 40}, {}, 0},
      {agentWindowID, Window::Kind::plain, ownPID, 0, "corvane-agent", "Corvane Panel", {200, 480, 360, 300}, {}, 0},
  };
}

SimDesktop::~SimDesktop() = default;

Platform SimDesktop::platform() {
  auto self = shared_from_this();
  Platform p;
  p.name = "sim";
  p.accessibility = self;
  p.events = self;
  p.windowServer = self;
  p.applications = self;
  p.screen = self;
  p.capture = self;
  p.permissions = self;
  p.dialog = self;
  p.system = self;
  return p;
}

// ---- model helpers (mutex_ held) ------------------------------------------------

SimDesktop::Window* SimDesktop::findWindow(std::uint32_t windowID) {
  for (auto& window : windows_) {
    if (window.id == windowID) return &window;
  }
  return nullptr;
}

const SimDesktop::Window* SimDesktop::findWindow(std::uint32_t windowID) const {
  return const_cast<SimDesktop*>(this)->findWindow(windowID);
}

SimDesktop::App* SimDesktop::findApp(std::int64_t pid) {
  for (auto& app : apps_) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

SimDesktop::Window* SimDesktop::windowAt(double x, double y) {
  for (auto& window : windows_) {
    if (window.frame.contains(x, y)) return &window;
  }
  return nullptr;
}

SimDesktop::Window* SimDesktop::frontWindow() {
  for (auto& window : windows_) {
    if (window.layer == 0) return &window;
  }
  return nullptr;
}

// Moves the application's ordinary windows in front of every other ordinary
// window, keeping windows of higher layers on top.
void SimDesktop::raise(std::int64_t pid) {
  std::stable_partition(windows_.begin(), windows_.end(), [pid](const Window& window) {
    return window.layer != 0 || window.pid == pid;
  });
  std::stable_partition(windows_.begin(), windows_.end(), [](const Window& window) { return window.layer != 0; });
}

void SimDesktop::changed(Window& window) { ++window.revision; }

std::uint64_t SimDesktop::contentVersion(const Window& window) const {
  if (window.kind != Window::Kind::clock) return window.revision;
  // The stopwatch shows hundredths of a second: new pixels every 10 ms.
  auto centis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       stopwatchStart_)
                    .count() /
                10;
  return (window.revision << 40) ^ static_cast<std::uint64_t>(centis);
}

std::optional<std::string> SimDesktop::widgetValue(const Window& window, const SimWidget& widget) const {
  switch (widget.kind) {
    case SimWidget::Kind::textArea:
      return notesText_;
    case SimWidget::Kind::staticText:
      if (window.kind == Window::Kind::counter) return "Count: " + std::to_string(count_);
      if (window.kind == Window::Kind::clock) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        stopwatchStart_)
                      .count();
        char text[32];
        std::snprintf(text, sizeof text, "%02lld:%02lld.%02lld", static_cast<long long>(ms / 60000 % 100),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms / 10 % 100));
        return std::string(text);
      }
      return std::string();
    case SimWidget::Kind::button:
      return std::nullopt;
  }
  return std::nullopt;
}

bool SimDesktop::widgetFocused(const Window& window, const SimWidget& widget) const {
  return window.kind == Window::Kind::notes && widget.kind == SimWidget::Kind::textArea && notesFocused_;
}

PixelBuffer SimDesktop::render(const Window& window) const {
  const int s = static_cast<int>(scaleFactor);
  const int margin = static_cast<int>(captureMarginPoints) * s;
  const int w = static_cast<int>(std::lround(window.frame.width * s));
  const int h = static_cast<int>(std::lround(window.frame.height * s));
  PixelBuffer buffer;
  buffer.width = static_cast<std::uint32_t>(w + 2 * margin);
  buffer.height = static_cast<std::uint32_t>(h + 2 * margin);
  buffer.bytesPerRow = buffer.width * 4;
  buffer.data.assign(static_cast<std::size_t>(buffer.bytesPerRow) * buffer.height, 0);

  // A soft shadow: translucent black fading out over the inner half of the
  // margin, never as opaque as content.
  // Only the rows and columns of the margin are visited.
  const int shadow = margin / 2;
  auto shadowAt = [&](int col, int row) {
    const int dx = col < margin ? margin - col : col >= margin + w ? col - (margin + w) + 1 : 0;
    const int dy = row < margin ? margin - row : row >= margin + h ? row - (margin + h) + 1 : 0;
    const int d = std::max(dx, dy);
    if (d == 0 || d > shadow) return;
    buffer.data[static_cast<std::size_t>(row) * buffer.bytesPerRow + col * 4 + 3] =
        static_cast<std::uint8_t>(80 * (shadow - d + 1) / shadow);
  };
  for (int row = 0; row < static_cast<int>(buffer.height); ++row) {
    const bool marginRow = row < margin || row >= margin + h;
    for (int col = 0; col < static_cast<int>(buffer.width); ++col) {
      if (!marginRow && col == margin) col = margin + w;  // skip the window itself
      if (col < static_cast<int>(buffer.width)) shadowAt(col, row);
    }
  }
  const int ox = margin, oy = margin;
  fillRect(buffer, ox, oy, w, h, white);
  fillRect(buffer, ox, oy, w, static_cast<int>(titleBarHeight) * s, titleGray);
  fillRect(buffer, ox, oy + static_cast<int>(titleBarHeight) * s - s, w, s, borderGray);
  std::string title = window.name.value_or(window.ownerName);
  drawText(buffer, ox + 10 * s, oy + 8 * s, decodeUTF8(title), s, black, w - 20 * s);

  for (const auto& widget : window.widgets) {
    const int x = ox + static_cast<int>(widget.rect.x) * s, y = oy + static_cast<int>(widget.rect.y) * s;
    const int ww = static_cast<int>(widget.rect.width) * s, wh = static_cast<int>(widget.rect.height) * s;
    switch (widget.kind) {
      case SimWidget::Kind::button: {
        fillRect(buffer, x, y, ww, wh, borderGray);
        fillRect(buffer, x + s, y + s, ww - 2 * s, wh - 2 * s, buttonFill);
        auto label = decodeUTF8(widget.title.value_or(""));
        int textWidth = static_cast<int>(label.size()) * glyphAdvance * s;
        drawText(buffer, x + std::max(0, (ww - textWidth) / 2), y + (wh - glyphHeight * s) / 2, label, s, black,
                 ww);
        break;
      }
      case SimWidget::Kind::textArea: {
        const bool focused = widgetFocused(window, widget);
        fillRect(buffer, x, y, ww, wh, focused ? focusBlue : borderGray);
        fillRect(buffer, x + s, y + s, ww - 2 * s, wh - 2 * s, white);
        // Wrapped by character, one line per 10 points.
        const int perLine = std::max(1, (ww - 8 * s) / (glyphAdvance * s));
        int line = 0, column = 0;
        std::u32string text = decodeUTF8(notesText_);
        std::u32string current;
        auto flush = [&] {
          drawText(buffer, x + 4 * s, y + 4 * s + line * 10 * s, current, s, black, ww - 8 * s);
          current.clear();
          column = 0;
          ++line;
        };
        for (char32_t c : text) {
          if (c == U'\n') {
            flush();
            continue;
          }
          current.push_back(c);
          if (++column == perLine) flush();
        }
        if (focused) {
          // The caret after the last character.
          fillRect(buffer, x + 4 * s + column * glyphAdvance * s, y + 3 * s + line * 10 * s, s, 9 * s, black);
        }
        if (!current.empty()) flush();
        break;
      }
      case SimWidget::Kind::staticText:
        drawText(buffer, x, y + (wh - 2 * glyphHeight * s) / 2, decodeUTF8(widgetValue(window, widget).value_or("")),
                 2 * s, black, ww);
        break;
    }
  }
  return buffer;
}

void SimDesktop::press(Window& window, const SimWidget& widget) {
  const std::string title = widget.title.value_or("");
  if (window.kind == Window::Kind::counter && title == "Increment") {
    ++count_;
    changed(window);
  } else if (window.kind == Window::Kind::notes && title == "Clear") {
    notesText_.clear();
    changed(window);
  } else if (window.kind == Window::Kind::clock && title == "Reset") {
    stopwatchStart_ = std::chrono::steady_clock::now();
    changed(window);
  }
}

void SimDesktop::typeInto(std::u32string_view text) {
  Window* front = frontWindow();
  if (!front || front->kind != Window::Kind::notes || !notesFocused_) return;
  std::u32string accepted;
  for (char32_t c : text) {
    if (c == U'\r') c = U'\n';
    if (c < 0x20 && c != U'\n' && c != U'\t') continue;
    if (c == 0x7F) continue;
    accepted.push_back(c);
  }
  if (accepted.empty()) return;
  notesText_ += encodeUTF8(accepted);
  changed(*front);
}

void SimDesktop::deleteBackward() {
  Window* front = frontWindow();
  if (!front || front->kind != Window::Kind::notes || !notesFocused_ || notesText_.empty()) return;
  std::size_t end = notesText_.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(notesText_[end]) & 0xC0) == 0x80) --end;
  notesText_.erase(end);
  changed(*front);
}

void SimDesktop::handleMouse(const MouseEvent& event) {
  switch (event.type) {
    case MouseEventType::leftMouseDown:
    case MouseEventType::rightMouseDown: {
      mouseDownWindow_.reset();
      mouseDownWidget_.reset();
      dragAnchor_.reset();
      Window* window = windowAt(event.x, event.y);
      if (!window) return;
      const std::uint32_t id = window->id;
      if (window->layer == 0) raise(window->pid);  // reorders windows_
      window = findWindow(id);
      mouseDownWindow_ = window->id;
      if (event.type == MouseEventType::rightMouseDown) return;
      const double lx = event.x - window->frame.x, ly = event.y - window->frame.y;
      if (ly < titleBarHeight && window->layer == 0) dragAnchor_ = {event.x, event.y};
      bool hitTextArea = false;
      for (std::size_t i = 0; i < window->widgets.size(); ++i) {
        const auto& widget = window->widgets[i];
        if (!widget.rect.contains(lx, ly)) continue;
        mouseDownWidget_ = i;
        hitTextArea = widget.kind == SimWidget::Kind::textArea;
      }
      if (window->kind == Window::Kind::notes && notesFocused_ != hitTextArea) {
        notesFocused_ = hitTextArea;
        changed(*window);
      }
      return;
    }
    case MouseEventType::leftMouseDragged:
      if (dragAnchor_ && mouseDownWindow_) {
        if (Window* window = findWindow(*mouseDownWindow_)) {
          window->frame.x += event.x - dragAnchor_->first;
          window->frame.y += event.y - dragAnchor_->second;
          dragAnchor_ = {event.x, event.y};
        }
      }
      return;
    case MouseEventType::leftMouseUp: {
      if (mouseDownWindow_ && mouseDownWidget_) {
        Window* window = findWindow(*mouseDownWindow_);
        if (window && *mouseDownWidget_ < window->widgets.size()) {
          const SimWidget widget = window->widgets[*mouseDownWidget_];
          if (widget.kind == SimWidget::Kind::button &&
              widget.rect.contains(event.x - window->frame.x, event.y - window->frame.y)) {
            press(*window, widget);
          }
        }
      }
      mouseDownWindow_.reset();
      mouseDownWidget_.reset();
      dragAnchor_.reset();
      return;
    }
    case MouseEventType::rightMouseUp:
    case MouseEventType::mouseMoved:
      return;
  }
}

void SimDesktop::handleKey(const KeyboardEvent& event) {
  if (!event.keyDown) return;
  if (event.keyCode == deleteKeyCode) {
    deleteBackward();
    return;
  }
  if (!event.unicodeString.empty()) {
    typeInto(decodeUTF16(event.unicodeString));
    return;
  }
  // Shortcuts with command or control type nothing.
  if (event.flags & (eventFlags::command | eventFlags::control)) return;
  if (auto c = characterForKey(event.keyCode, (event.flags & eventFlags::shift) != 0)) {
    typeInto(std::u32string(1, *c));
  }
}

// ---- EventPoster ------------------------------------------------------------------

bool SimDesktop::post(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
    handleMouse(*mouse);
  } else if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
    handleKey(*key);
  }
  // Wheel events are recorded only: no simulated window scrolls.
  return true;
}

// ---- AccessibilityService ---------------------------------------------------------

bool SimDesktop::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  return accessibilityTrusted_;
}

AXElementRef SimDesktop::makeElement(const ElementKey& key) {
  return std::make_shared<Element>(desktopToken_, key);
}

AXElementRef SimDesktop::applicationElement(std::int64_t pid) {
  return makeElement({ElementKey::Kind::application, pid, 0, 0});
}

std::optional<SimDesktop::ElementKey> SimDesktop::keyOf(const AXElementRef& element) const {
  const auto* simElement = dynamic_cast<const Element*>(element.get());
  if (!simElement || simElement->token != desktopToken_) return std::nullopt;
  return simElement->key;
}

AXAttributeResult SimDesktop::readAttribute(const ElementKey& key, std::string_view attribute) {
  auto value = [](AXAttributeValue v) { return AXAttributeResult{AXError::success, std::move(v)}; };
  auto fail = [](AXError error) { return AXAttributeResult{error, std::nullopt}; };
  App* app = findApp(key.pid);
  if (!app) return fail(AXError::invalidElement);

  if (key.kind == ElementKey::Kind::application) {
    AXElementList windows;
    for (const auto& window : windows_) {
      if (window.pid == key.pid && window.layer == 0) {
        windows.push_back(makeElement({ElementKey::Kind::window, key.pid, window.id, 0}));
      }
    }
    if (attribute == ax::role) return value(std::string("AXApplication"));
    if (attribute == ax::title) return value(app->name);
    if (attribute == ax::windows || attribute == ax::children) return value(std::move(windows));
    if (attribute == ax::enabled) return value(true);
    return fail(AXError::attributeUnsupported);
  }

  Window* window = findWindow(key.windowID);
  if (!window || window->pid != key.pid) return fail(AXError::invalidElement);
  const SimRect& f = window->frame;

  if (key.kind == ElementKey::Kind::window) {
    if (attribute == ax::role) return value(std::string("AXWindow"));
    if (attribute == ax::subrole) return value(std::string("AXStandardWindow"));
    if (attribute == ax::title) return value(window->name.value_or(std::string()));
    if (attribute == ax::position) return value(AXPoint{f.x, f.y});
    if (attribute == ax::size) return value(AXSize{f.width, f.height});
    if (attribute == ax::focused) return value(frontWindow() == window);
    if (attribute == ax::children) {
      AXElementList children;
      for (std::size_t i = 0; i < window->widgets.size(); ++i) {
        children.push_back(makeElement({ElementKey::Kind::widget, key.pid, window->id, i}));
      }
      return value(std::move(children));
    }
    return fail(AXError::attributeUnsupported);
  }

  if (key.widget >= window->widgets.size()) return fail(AXError::invalidElement);
  const SimWidget& widget = window->widgets[key.widget];
  if (attribute == ax::role) return value(widget.role);
  if (attribute == ax::title) return widget.title ? value(*widget.title) : fail(AXError::noValue);
  if (attribute == ax::description) return widget.description ? value(*widget.description) : fail(AXError::noValue);
  if (attribute == ax::identifier) return widget.identifier ? value(*widget.identifier) : fail(AXError::noValue);
  if (attribute == ax::enabled) return value(true);
  if (attribute == ax::focused) return value(widgetFocused(*window, widget));
  if (attribute == ax::value) {
    auto text = widgetValue(*window, widget);
    return text ? value(*text) : fail(AXError::noValue);
  }
  if (attribute == ax::position) return value(AXPoint{f.x + widget.rect.x, f.y + widget.rect.y});
  if (attribute == ax::size) return value(AXSize{widget.rect.width, widget.rect.height});
  if (attribute == ax::children) return value(AXElementList{});
  return fail(AXError::attributeUnsupported);
}

AXAttributeResult SimDesktop::copyAttributeValue(const AXElementRef& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto key = keyOf(element);
  if (!key) return {AXError::illegalArgument, std::nullopt};
  if (!accessibilityTrusted_) return {AXError::notTrusted, std::nullopt};
  if (auto it = attributeErrors_.find(attribute); it != attributeErrors_.end()) return {it->second, std::nullopt};
  return readAttribute(*key, attribute);
}

AXError SimDesktop::setAttributeValue(const AXElementRef& element, std::string_view attribute,
                                      const AXAttributeValue& value) {
  std::lock_guard lock(mutex_);
  auto key = keyOf(element);
  if (!key) return AXError::illegalArgument;
  if (!accessibilityTrusted_) return AXError::notTrusted;
  if (key->kind != ElementKey::Kind::window) return AXError::attributeUnsupported;
  Window* window = findWindow(key->windowID);
  if (!window || window->pid != key->pid) return AXError::invalidElement;
  if (attribute == ax::position) {
    const auto* point = std::get_if<AXPoint>(&value);
    if (!point) return AXError::illegalArgument;
    window->frame.x = point->x;
    window->frame.y = point->y;
    return AXError::success;
  }
  if (attribute == ax::size) {
    const auto* size = std::get_if<AXSize>(&value);
    if (!size || !(size->width >= 1) || !(size->height >= 1) || size->width > 10000 || size->height > 10000) {
      return AXError::illegalArgument;
    }
    window->frame.width = std::round(size->width);
    window->frame.height = std::round(size->height);
    changed(*window);
    return AXError::success;
  }
  return AXError::attributeUnsupported;
}

AXActionNamesResult SimDesktop::copyActionNames(const AXElementRef& element) {
  std::lock_guard lock(mutex_);
  auto key = keyOf(element);
  if (!key) return {AXError::illegalArgument, {}};
  if (!accessibilityTrusted_) return {AXError::notTrusted, {}};
  if (!findApp(key->pid)) return {AXError::invalidElement, {}};
  if (key->kind == ElementKey::Kind::application) return {AXError::success, {}};
  Window* window = findWindow(key->windowID);
  if (!window || window->pid != key->pid) return {AXError::invalidElement, {}};
  if (key->kind == ElementKey::Kind::window) return {AXError::success, {std::string(ax::raiseAction)}};
  if (key->widget >= window->widgets.size()) return {AXError::invalidElement, {}};
  return {AXError::success, window->widgets[key->widget].actions};
}

AXError SimDesktop::performAction(const AXElementRef& element, std::string_view action) {
  std::lock_guard lock(mutex_);
  auto key = keyOf(element);
  if (!key) return AXError::illegalArgument;
  if (!accessibilityTrusted_) return AXError::notTrusted;
  if (auto it = actionErrors_.find(action); it != actionErrors_.end()) return it->second;
  if (!findApp(key->pid)) return AXError::invalidElement;
  if (key->kind == ElementKey::Kind::application) return AXError::actionUnsupported;
  Window* window = findWindow(key->windowID);
  if (!window || window->pid != key->pid) return AXError::invalidElement;
  if (key->kind == ElementKey::Kind::window) {
    if (action != ax::raiseAction) return AXError::actionUnsupported;
    // Raise this window in front of the other windows of its application.
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window->id; });
    auto first = std::find_if(windows_.begin(), windows_.end(),
                              [&](const Window& w) { return w.pid == key->pid && w.layer == 0; });
    if (first < it) std::rotate(first, it, it + 1);
    return AXError::success;
  }
  if (key->widget >= window->widgets.size()) return AXError::invalidElement;
  const SimWidget widget = window->widgets[key->widget];
  if (std::find(widget.actions.begin(), widget.actions.end(), action) == widget.actions.end()) {
    return AXError::actionUnsupported;
  }
  press(*window, widget);
  return AXError::success;
}

std::uint32_t SimDesktop::windowNumber(const AXElementRef& element) {
  std::lock_guard lock(mutex_);
  auto key = keyOf(element);
  if (!key || key->kind != ElementKey::Kind::window) return 0;
  const Window* window = findWindow(key->windowID);
  return window && window->pid == key->pid ? window->id : 0;
}

// ---- WindowServer / ApplicationRegistry / ScreenService ---------------------------

std::optional<std::vector<WindowDescription>> SimDesktop::copyWindowList() {
  std::lock_guard lock(mutex_);
  if (windowListFails_) return std::nullopt;
  std::vector<WindowDescription> list;
  for (const auto& window : windows_) {
    WindowDescription d;
    d.number = window.id;
    d.layer = window.layer;
    d.bounds = WindowBounds{window.frame.x, window.frame.y, window.frame.width, window.frame.height};
    d.ownerName = window.ownerName;
    d.ownerPID = window.pid;
    d.name = window.name;
    list.push_back(std::move(d));
  }
  return list;
}

std::vector<RunningApplication> SimDesktop::runningApplications() {
  std::lock_guard lock(mutex_);
  std::vector<RunningApplication> list;
  for (const auto& app : apps_) list.push_back({app.pid, app.name, app.bundleIdentifier});
  return list;
}

std::optional<RunningApplication> SimDesktop::applicationWithPID(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  if (App* app = findApp(pid)) return RunningApplication{app->pid, app->name, app->bundleIdentifier};
  return std::nullopt;
}

std::optional<IconImage> SimDesktop::iconImage(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  App* app = findApp(pid);
  if (!app || !app->iconColor) return std::nullopt;
  // A 64 x 64 tile in the application's colour with its initial in white.
  PixelBuffer tile{64, 64, 256, std::vector<std::uint8_t>(64 * 256, 0)};
  fillRect(tile, 4, 4, 56, 56, *app->iconColor);
  std::u32string initial = decodeUTF8(app->name.substr(0, 1));
  drawText(tile, 17, 11, initial, 6, white, 64);
  return IconImage{tile.width, tile.height, std::move(tile.data)};
}

bool SimDesktop::activate(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  if (!findApp(pid)) return false;
  raise(pid);
  return true;
}

std::optional<ScreenSize> SimDesktop::mainScreenSize() { return ScreenSize{screenWidth, screenHeight}; }

double SimDesktop::backingScaleFactor() { return scaleFactor; }

// ---- CaptureService -----------------------------------------------------------------

std::vector<ShareableWindow> SimDesktop::shareableWindows() {
  std::lock_guard lock(mutex_);
  if (!screenCaptureGranted_) throw CaptureServiceError(-3801, "The user declined screen capture");
  if (shareableContentError_) throw *shareableContentError_;
  std::vector<ShareableWindow> list;
  for (const auto& window : windows_) {
    ShareableWindow w;
    w.windowID = window.id;
    w.title = window.name;
    if (App* app = findApp(window.pid)) w.owningApplicationName = app->name;
    w.x = window.frame.x;
    w.y = window.frame.y;
    w.width = window.frame.width;
    w.height = window.frame.height;
    list.push_back(std::move(w));
  }
  return list;
}

std::unique_ptr<CaptureStream> SimDesktop::createStream(const ShareableWindow& window,
                                                        const StreamConfiguration& configuration,
                                                        const std::string& queueLabel, StreamCallbacks callbacks) {
  if (configuration.pixelFormat && *configuration.pixelFormat != PixelFormat::bgra8) {
    throw CaptureServiceError(-3802, "Unsupported pixel format");
  }
  auto state = std::make_shared<StreamState>();
  state->windowID = window.windowID;
  // Without a minimum interval the service runs at 60 frames per second.
  state->interval = configuration.minimumFrameInterval.value_or(FrameInterval{1, 60});
  state->callbacks = std::move(callbacks);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(state);
  }
  return std::make_unique<Stream>(shared_from_this(), std::move(state), queueLabel);
}

// ---- Permissions / Dialog / System ----------------------------------------------------

bool SimDesktop::accessibilityTrusted() { return isProcessTrusted(); }

bool SimDesktop::screenCapturePreflight() {
  std::lock_guard lock(mutex_);
  return screenCaptureGranted_;
}

bool SimDesktop::requestScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  ++screenCaptureRequests_;
  return screenCaptureGranted_;
}

void SimDesktop::showAcceptAlert(AcceptAlert alert, std::function<void(AlertAnswer)> onAnswer) {
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(std::move(alert));
  }
  auto configured = environment("CORVANE_SIM_PROMPT_ANSWER").value_or("");
  AlertAnswer answer = configured == "accept"           ? AlertAnswer::accept
                       : configured == "acceptAndTrust" ? AlertAnswer::acceptAndTrust
                                                        : AlertAnswer::deny;
  uiQueue_->post([answer, onAnswer = std::move(onAnswer)] {
    if (onAnswer) onAnswer(answer);
  });
}

std::int64_t SimDesktop::processID() { return ::getpid(); }

std::optional<std::string> SimDesktop::environment(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = environment_.find(name); it != environment_.end()) return it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> SimDesktop::arguments() { return options_.arguments; }

std::filesystem::path SimDesktop::resourceDirectory() { return executableResourceDirectory(); }

bool SimDesktop::openURL(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return true;
}

// ---- inspection and failure injection ------------------------------------------------

std::vector<InputEvent> SimDesktop::postedEvents() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<AcceptAlert> SimDesktop::shownAlerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<std::string> SimDesktop::openedURLs() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

int SimDesktop::screenCaptureRequests() const {
  std::lock_guard lock(mutex_);
  return screenCaptureRequests_;
}

std::string SimDesktop::notesText() const {
  std::lock_guard lock(mutex_);
  return notesText_;
}

bool SimDesktop::notesTextFocused() const {
  std::lock_guard lock(mutex_);
  return notesFocused_;
}

int SimDesktop::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<SimRect> SimDesktop::windowFrame(std::uint32_t windowID) const {
  std::lock_guard lock(mutex_);
  const Window* window = findWindow(windowID);
  if (!window) return std::nullopt;
  return window->frame;
}

std::optional<PixelBuffer> SimDesktop::renderWindow(std::uint32_t windowID) const {
  std::lock_guard lock(mutex_);
  const Window* window = findWindow(windowID);
  if (!window) return std::nullopt;
  return render(*window);
}

void SimDesktop::setWindowListFails(bool fails) {
  std::lock_guard lock(mutex_);
  windowListFails_ = fails;
}

void SimDesktop::setShareableContentError(std::optional<CaptureServiceError> error) {
  std::lock_guard lock(mutex_);
  shareableContentError_ = std::move(error);
}

void SimDesktop::failNextStreamStart(CaptureServiceError error) {
  std::lock_guard lock(mutex_);
  nextStartError_ = std::move(error);
}

void SimDesktop::stopStreams(std::uint32_t windowID, CaptureServiceError error) {
  std::vector<std::shared_ptr<StreamState>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_) {
      if (auto state = weak.lock(); state && state->windowID == windowID) targets.push_back(std::move(state));
    }
  }
  for (const auto& state : targets) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->stopError) state->stopError = error;
    }
    state->cv.notify_all();
  }
}

void SimDesktop::setAttributeError(std::string attribute, AXError error) {
  std::lock_guard lock(mutex_);
  if (error == AXError::success) {
    attributeErrors_.erase(attribute);
  } else {
    attributeErrors_[std::move(attribute)] = error;
  }
}

void SimDesktop::setActionError(std::string action, AXError error) {
  std::lock_guard lock(mutex_);
  if (error == AXError::success) {
    actionErrors_.erase(action);
  } else {
    actionErrors_[std::move(action)] = error;
  }
}

void SimDesktop::setAccessibilityTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  accessibilityTrusted_ = trusted;
}

void SimDesktop::setScreenCaptureGranted(bool granted) {
  std::lock_guard lock(mutex_);
  screenCaptureGranted_ = granted;
}

void SimDesktop::setEnvironment(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  environment_[std::move(name)] = std::move(value);
}

}  // namespace corvane::platform::sim
