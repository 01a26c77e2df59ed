#include "platform/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

namespace corvane::platform::x11 {

// ---- errors -------------------------------------------------------------------------

namespace {

// The first error code seen by this thread since its innermost trap was set.
thread_local int trappedError = 0;
thread_local int trapDepth = 0;

int recordError(Display*, XErrorEvent* event) {
  // Xlib calls the handler on the thread that reads the error; every thread
  // here has a connection of its own, so that is the thread that caused it.
  if (trappedError == 0) trappedError = event->error_code;
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(recordError); });
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(trappedError) {
  installErrorHandler();
  XSync(display_, False);  // errors of earlier requests are not ours
  trappedError = 0;
  ++trapDepth;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  --trapDepth;
  trappedError = outer_;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return trappedError;
}

// ---- the connection -------------------------------------------------------------------

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  installErrorHandler();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display, DisplayString(display)));
}

Connection::Connection(Display* display, std::string name)
    : display_(display), root_(DefaultRootWindow(display)), name_(std::move(name)) {}

Connection::~Connection() { XCloseDisplay(display_); }

Atom Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom value = XInternAtom(display_, name, False);
  atoms_.emplace(name, value);
  return value;
}

std::optional<std::vector<unsigned long>> Connection::longs(::Window window, Atom property, long maxItems) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, property, 0, maxItems, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> out;
  if (data && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> Connection::cardinal(::Window window, Atom property) {
  auto items = longs(window, property, 1);
  if (!items || items->empty()) return std::nullopt;
  return items->front();
}

std::optional<std::string> Connection::utf8(::Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, property, 0, 1 << 16, False, atom("UTF8_STRING"), &type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data && format == 8 && type == atom("UTF8_STRING")) out.emplace(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<std::string> Connection::text(::Window window, Atom property) {
  XTextProperty prop{};
  if (!XGetTextProperty(display_, window, &prop, property) || !prop.value) return std::nullopt;
  std::optional<std::string> out;
  if (prop.format == 8) {
    if (prop.encoding == XA_STRING) {
      // ISO 8859-1 to UTF-8.
      std::string text;
      for (unsigned long i = 0; i < prop.nitems; ++i) {
        const unsigned char c = prop.value[i];
        if (c < 0x80) {
          text.push_back(static_cast<char>(c));
        } else {
          text.push_back(static_cast<char>(0xC0 | (c >> 6)));
          text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      out = std::move(text);
    } else if (prop.encoding == atom("UTF8_STRING")) {
      out.emplace(reinterpret_cast<const char*>(prop.value), prop.nitems);
    } else {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(display_, &prop, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) out = std::string(list[0]);
        XFreeStringList(list);
      }
    }
  }
  XFree(prop.value);
  return out;
}

bool Connection::hasComposite() {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(display_, &event, &error)) return false;
  // Naming a window's pixmap needs 0.2.
  XCompositeQueryVersion(display_, &major, &minor);
  return major > 0 || minor >= 2;
}

bool Connection::hasDamage() {
  int event = 0, error = 0;
  return XDamageQueryExtension(display_, &event, &error);
}

void Connection::sendRootMessage(::Window window, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// ---- the client list --------------------------------------------------------------------

namespace {

bool hasAtom(const std::optional<std::vector<unsigned long>>& list, Atom atom) {
  return list && std::find(list->begin(), list->end(), atom) != list->end();
}

// Reads one client; false when it went away in the middle.
bool readClient(Connection& c, ::Window id, ClientWindow& out) {
  Display* dpy = c.display();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, id, &attributes)) return false;
  out.id = id;
  out.viewable = attributes.map_state == IsViewable;
  out.width = attributes.width;
  out.height = attributes.height;
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy, id, c.root(), 0, 0, &rootX, &rootY, &child)) return false;
  out.x = rootX;
  out.y = rootY;

  if (auto pid = c.cardinal(id, c.atom("_NET_WM_PID")); pid && *pid > 0) out.pid = static_cast<std::int64_t>(*pid);
  out.title = c.utf8(id, c.atom("_NET_WM_NAME"));
  if (!out.title) out.title = c.text(id, XA_WM_NAME);
  XClassHint hint{};
  if (XGetClassHint(dpy, id, &hint)) {
    if (hint.res_name) {
      out.instanceName = std::string(hint.res_name);
      XFree(hint.res_name);
    }
    if (hint.res_class) {
      out.className = std::string(hint.res_class);
      XFree(hint.res_class);
    }
  }
  out.applicationId = c.utf8(id, c.atom("_GTK_APPLICATION_ID"));

  // Windows without a type are normal windows (dialogs when transient).
  auto types = c.longs(id, c.atom("_NET_WM_WINDOW_TYPE"), 32);
  auto states = c.longs(id, c.atom("_NET_WM_STATE"), 32);
  const bool untyped = !types || types->empty();
  const bool normal = untyped || hasAtom(types, c.atom("_NET_WM_WINDOW_TYPE_NORMAL")) ||
                      hasAtom(types, c.atom("_NET_WM_WINDOW_TYPE_DIALOG"));
  out.desktop = hasAtom(types, c.atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
  const bool hidden = hasAtom(states, c.atom("_NET_WM_STATE_HIDDEN"));
  out.ordinary = normal && out.viewable && !hidden;
  if (out.ordinary) {
    out.layer = 0;
  } else if (hasAtom(types, c.atom("_NET_WM_WINDOW_TYPE_DOCK"))) {
    out.layer = 20;
  } else if (out.desktop) {
    out.layer = -1;
  } else {
    out.layer = 25;  // menus, notifications, splash screens, tool bars, hidden windows
  }
  return true;
}

}  // namespace

std::optional<std::vector<ClientWindow>> listClients(Connection& c) {
  auto ids = c.longs(c.root(), c.atom("_NET_CLIENT_LIST_STACKING"));
  if (!ids) {
    ids = c.longs(c.root(), c.atom("_NET_CLIENT_LIST"));
    if (!ids) return std::nullopt;
  }
  std::vector<ClientWindow> out;
  out.reserve(ids->size());
  ErrorTrap trap(c.display());
  // Both lists run bottom to top (or in mapping order): newest first reads
  // front to back.
  for (auto it = ids->rbegin(); it != ids->rend(); ++it) {
    ClientWindow window;
    if (readClient(c, static_cast<::Window>(*it), window)) out.push_back(std::move(window));
  }
  return out;
}

std::optional<std::string> processName(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> applicationName(const ClientWindow& window) {
  if (window.className && !window.className->empty()) return window.className;
  if (window.pid) return processName(*window.pid);
  return std::nullopt;
}

void requestMoveResize(Connection& c, ::Window window, std::optional<double> x, std::optional<double> y,
                       std::optional<double> width, std::optional<double> height) {
  // Static gravity: the position is the client area's, not the frame's.
  long flags = StaticGravity;
  auto value = [](std::optional<double> v, double low) {
    return v && std::isfinite(*v) ? static_cast<long>(std::lround(std::clamp(*v, low, 32767.0))) : 0L;
  };
  if (x && std::isfinite(*x)) flags |= 1L << 8;
  if (y && std::isfinite(*y)) flags |= 1L << 9;
  if (width && std::isfinite(*width)) flags |= 1L << 10;
  if (height && std::isfinite(*height)) flags |= 1L << 11;
  flags |= 2L << 12;  // the request comes from a pager-like tool
  c.sendRootMessage(window, c.atom("_NET_MOVERESIZE_WINDOW"), flags, value(x, -32768), value(y, -32768),
                    value(width, 1), value(height, 1));
  XFlush(c.display());
}

void requestActivate(Connection& c, ::Window window) {
  c.sendRootMessage(window, c.atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0);
  XFlush(c.display());
}

}  // namespace corvane::platform::x11
