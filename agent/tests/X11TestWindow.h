#pragma once

// A plain Xlib top-level window for tests of the X11 backend: sets its title,
// WM_CLASS, _NET_WM_PID and _NET_WM_ICON, paints solid rectangles, and
// records the keys and buttons it receives. It has a connection of its own;
// use it from one thread.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing_support {

class X11TestWindow {
 public:
  struct Options {
    std::string title = "Test Window";
    std::optional<std::string> instanceName = "testwin";
    std::optional<std::string> className = "TestWin";
    std::optional<long> pid;
    int x = 100, y = 100, width = 320, height = 240;
    std::vector<unsigned long> icon;  // _NET_WM_ICON items
    unsigned long background = 0xFFFFFF;
    std::chrono::milliseconds mapWait{10000};  // how long the constructor waits for the map
  };

  struct Press {
    unsigned button = 0;
    int x = 0, y = 0;
  };

  explicit X11TestWindow(Options options) : options_(std::move(options)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open the display");
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), options_.x, options_.y,
                                  static_cast<unsigned>(options_.width), static_cast<unsigned>(options_.height), 0,
                                  0, options_.background);
    XSelectInput(display_, window_,
                 KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask | ExposureMask);
    XStoreName(display_, window_, options_.title.c_str());
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options_.title.data()),
                    static_cast<int>(options_.title.size()));
    if (options_.instanceName || options_.className) {
      std::string instance = options_.instanceName.value_or(""), cls = options_.className.value_or("");
      XClassHint hint{instance.data(), cls.data()};
      XSetClassHint(display_, window_, &hint);
    }
    if (options_.pid) {
      long pid = *options_.pid;
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    }
    if (!options_.icon.empty()) {
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(options_.icon.data()),
                      static_cast<int>(options_.icon.size()));
    }
    // Ask the window manager to keep the requested position.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = options_.x;
    hints.y = options_.y;
    hints.width = options_.width;
    hints.height = options_.height;
    XSetWMNormalHints(display_, window_, &hints);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XMapWindow(display_, window_);
    pumpUntil([&] { return mapped_; }, options_.mapWait);
  }

  ~X11TestWindow() {
    if (!display_) return;
    if (gc_) XFreeGC(display_, gc_);
    if (window_) destroy();
    XCloseDisplay(display_);
  }

  // Returns once the window manager manages new windows: it announces
  // itself before it does, and a window mapped in between stays unmapped.
  static void waitForWindowManager() {
    // Generous: on a loaded machine the window manager takes many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Options options;
      options.title = "probe";
      options.width = options.height = 10;
      options.mapWait = std::chrono::milliseconds(250);
      X11TestWindow probe(options);
      const bool mapped = probe.pumpUntil([&] { return probe.viewable(); }, std::chrono::milliseconds(250));
      // The next connection reuses the probe's window ids: the window
      // manager must be done with the probe before a window gets its id.
      probe.destroy();
      if (mapped) return;
    }
    throw std::runtime_error("the window manager does not map windows");
  }

  // Whether the window manager's client list holds the window.
  bool listed(Window id) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), 0,
                           4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) found = found || ids[i] == id;
      XFree(data);
    }
    return found;
  }

  bool viewable() const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
  }

  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  Window id() const { return window_; }
  Display* display() const { return display_; }

  // Destroys the window and waits until the window manager let go of it:
  // the next connection reuses this one's window ids.
  void destroy() {
    const Window id = window_;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    pumpUntil([&] { return !listed(id); }, std::chrono::milliseconds(5000));
  }

  // Fills a rectangle of the window with 0xRRGGBB.
  void fill(int x, int y, int width, int height, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }

  // Four quadrants: red, green / blue, yellow.
  void paintQuadrants() {
    const int w = options_.width / 2, h = options_.height / 2;
    fill(0, 0, w, h, 0xFF0000);
    fill(w, 0, options_.width - w, h, 0x00FF00);
    fill(0, h, w, options_.height - h, 0x0000FF);
    fill(w, h, options_.width - w, options_.height - h, 0xFFFF00);
  }

  // Handles the events that arrived until `done` holds or `limit` passed;
  // returns `done()`.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) handle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The text typed into the window so far (UTF-8), Return as '\n'.
  const std::string& text() const { return text_; }
  // The keysyms and modifier states of the key presses so far.
  const std::vector<std::pair<KeySym, unsigned>>& keys() const { return keys_; }
  const std::vector<Press>& presses() const { return presses_; }
  bool focused() const { return focused_; }
  int exposures() const { return exposures_; }

 private:
  static void appendUTF8(std::string& out, std::uint32_t cp) {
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

  void handle() {
    XEvent event;
    XNextEvent(display_, &event);
    switch (event.type) {
      case MapNotify:
        mapped_ = true;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case FocusIn:
        focused_ = true;
        break;
      case FocusOut:
        focused_ = false;
        break;
      case Expose:
        ++exposures_;
        break;
      case ButtonPress:
        presses_.push_back({event.xbutton.button, event.xbutton.x, event.xbutton.y});
        break;
      case KeyPress: {
        char buffer[32];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        keys_.emplace_back(keysym, event.xkey.state);
        if (keysym == XK_Return) {
          text_ += '\n';
        } else if (keysym >= 0x20 && keysym < 0x100) {
          appendUTF8(text_, static_cast<std::uint32_t>(keysym));
        } else if ((keysym & 0xFF000000) == 0x01000000) {
          appendUTF8(text_, static_cast<std::uint32_t>(keysym & 0x00FFFFFF));
        }
        break;
      }
      default:
        break;
    }
  }

  Options options_;
  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  bool mapped_ = false;
  bool focused_ = false;
  int exposures_ = 0;
  std::string text_;
  std::vector<std::pair<KeySym, unsigned>> keys_;
  std::vector<Press> presses_;
};

}  // namespace corvane::testing_support
