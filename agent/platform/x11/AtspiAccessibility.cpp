#include "platform/x11/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

// libatspi keeps one connection to the accessibility bus per process and is
// not thread-safe: every use of it holds one process-wide lock, which a caller
// waits for with a deadline and never longer. The library's bus connection is
// attached to a private main context that nothing but the pump here runs, so
// its signals are handled under that lock too.
//
// Hangs: each D-Bus call to an application times out after kCallTimeout. A
// call that ran into the time-out marks the application as hung, and calls on
// its elements then fail at once with cannotComplete for kHungPause, so a
// frozen application costs one time-out per pause rather than one per read.

namespace corvane::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCallTimeoutMs = 1000;
constexpr auto kCallTimeout = std::chrono::milliseconds(kCallTimeoutMs);
// A failed call that took this long ran into the time-out.
constexpr auto kTimedOut = kCallTimeout * 8 / 10;
constexpr auto kHungPause = 5s;
// The longest a caller waits for the library (which may be busy with another
// caller's call or with connecting).
constexpr auto kCallerDeadline = 6s;
// Time-out of the session-bus calls made while connecting.
constexpr int kBusQueryTimeoutMs = 3000;
// How often a failed connection is retried.
constexpr auto kReconnectPause = 2s;
// How long an element's role, states and extents are reused: one element's
// attributes are read in a burst, several of which need the same answer.
constexpr auto kRecent = 50ms;

// ---- small GLib helpers ----------------------------------------------------------

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) {
      g_error_free(error);
      error = nullptr;
    }
    return &error;
  }
  bool failed() const { return error != nullptr; }
  std::string message() const { return error && error->message ? error->message : ""; }
};

std::string takeString(gchar* text) {
  if (!text) return {};
  std::string s(text);
  g_free(text);
  return s;
}

// A reference to a GObject, released when it goes away.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (object_) g_object_unref(object_);
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

bool processAlive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process that has exited but not been reaped yet is gone as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // no /proc: trust kill()
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// ---- access to the library -------------------------------------------------------

class Library {
 public:
  // Lives as long as the process: libatspi's state is per process and its bus
  // connection stays attached to this context.
  static Library& instance() {
    static Library* library = new Library();
    return *library;
  }

  GMainContext* context() const { return context_; }

  // Runs `work` on the calling thread with the library to itself, or gives
  // `fallback` when the library stayed busy past the caller's deadline.
  template <typename R, typename F>
  R run(F work, R fallback) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(kCallerDeadline)) return fallback;
    collectGarbage();
    return work();
  }

  // Drops a reference to an object the next time the library is free.
  void release(AtspiAccessible* object) {
    std::lock_guard lock(garbageMutex_);
    garbage_.push_back(object);
  }

 private:
  Library() : context_(g_main_context_new()) {
    // Signals from the bus are handled during calls; between calls a pump
    // handles them so they do not pile up while nobody reads.
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kPumpInterval);
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!lock.try_lock_for(kPumpInterval)) continue;
        collectGarbage();
        if (g_main_context_acquire(context_)) {
          while (g_main_context_iteration(context_, FALSE)) {
          }
          g_main_context_release(context_);
        }
      }
    }).detach();
  }

  void collectGarbage() {
    std::vector<AtspiAccessible*> garbage;
    {
      std::lock_guard lock(garbageMutex_);
      garbage.swap(garbage_);
    }
    for (AtspiAccessible* object : garbage) g_object_unref(object);
  }

  static constexpr auto kPumpInterval = 100ms;

  GMainContext* context_;
  std::timed_mutex mutex_;
  std::mutex garbageMutex_;
  std::vector<AtspiAccessible*> garbage_;
};

// ---- elements --------------------------------------------------------------------

class AtspiElement final : public AXElement {
 public:
  // Takes over one reference to `object` (which may be null for an
  // application that is not on the bus yet).
  AtspiElement(AtspiAccessible* object, std::int64_t pid, std::uint64_t generation, bool application)
      : object_(object), pid_(pid), generation_(generation), application_(application) {}
  ~AtspiElement() override {
    if (object_) Library::instance().release(object_);
  }

  // The rest only with the library held.
  AtspiAccessible* object() const { return object_; }
  void setObject(AtspiAccessible* object) {
    if (object_) g_object_unref(object_);
    object_ = object;
  }
  std::int64_t pid() const { return pid_; }
  std::uint64_t generation() const { return generation_; }
  bool isApplication() const { return application_; }
  // Role, states (bit n = state n) and screen extents read moments ago.
  struct RecentRole {
    Clock::time_point at;
    AtspiRole role;
    std::string_view name;
  };
  std::optional<RecentRole> role;
  struct Recent {
    Clock::time_point at;
    std::uint64_t states = 0;
  };
  std::optional<Recent> states;
  std::optional<std::pair<Clock::time_point, std::array<double, 4>>> extents;

 private:
  AtspiAccessible* object_;
  const std::int64_t pid_;
  const std::uint64_t generation_;
  const bool application_;
};

// ---- roles -----------------------------------------------------------------------

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_WINDOW ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER || role == ATSPI_ROLE_COLOR_CHOOSER;
}

bool isTextRole(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXStaticText" || role == "AXComboBox";
}

bool isCheckRole(AtspiRole role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
}

// The platform vocabulary's role for a toolkit role. `multiLine` tells text
// widgets apart.
std::string_view axRole(AtspiRole role, bool multiLine) {
  switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_TEXT: return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL: return "AXTextArea";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_INFO_BAR:
    case ATSPI_ROLE_NOTIFICATION:
    case ATSPI_ROLE_CALENDAR:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_EMBEDDED: return "AXGroup";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_DESCRIPTION_LIST: return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "AXTable";
    case ATSPI_ROLE_TREE: return "AXOutline";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER: return "AXCell";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_DESKTOP_ICON:
    case ATSPI_ROLE_ANIMATION: return "AXImage";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_DIAL: return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_LEVEL_BAR: return "AXLevelIndicator";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_TOOL_TIP: return "AXHelpTag";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    default: return "AXUnknown";
  }
}

// The platform action name for a toolkit action name.
std::string axAction(std::string name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "click" || lower == "press" || lower == "activate" || lower == "toggle" || lower == "jump" ||
      lower == "open") {
    return std::string(ax::pressAction);
  }
  if (lower == "showmenu" || lower == "show menu" || lower == "popup" || lower == "menu") return "AXShowMenu";
  if (lower == "increment") return "AXIncrement";
  if (lower == "decrement") return "AXDecrement";
  return name;
}

// ---- the connection, used with the library held ----------------------------------

class Connection {
 public:
  static Connection& instance() {
    static Connection* connection = new Connection();
    return *connection;
  }

  // Connects to the accessibility bus when not connected (at most every
  // kReconnectPause); true when connected.
  bool ensure() {
    if (bus_) {
      if (dbus_connection_get_is_connected(bus_)) return true;
      disconnect();
    }
    auto now = Clock::now();
    if (lastAttempt_ && now - *lastAttempt_ < kReconnectPause) return false;
    lastAttempt_ = now;
    if (!busAnnounced()) return false;
    int result = atspi_init();
    DBusConnection* bus = result == 0 || result == 1 ? atspi_get_a11y_bus() : nullptr;
    if (!bus) {
      // A failed start leaves the library half set up; reset it so the next
      // attempt starts from scratch.
      atspi_exit();
      return false;
    }
    bus_ = dbus_connection_ref(bus);
    atspi_set_main_context(Library::instance().context());
    atspi_set_timeout(kCallTimeoutMs, 0);
    return true;
  }

  // Whether accessibility is switched on for the session. Unknown (no session
  // bus to ask) counts as on when the accessibility bus itself is reachable.
  bool enabled() {
    DBusConnection* session = sessionBus();
    if (!session) return true;
    DBusMessage* message =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get");
    if (!message) return false;
    const char* interface = "org.a11y.Status";
    const char* property = "IsEnabled";
    dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, message, kBusQueryTimeoutMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    if (!reply) return false;
    bool on = false;
    DBusMessageIter iter, variant;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&iter, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&variant, &value);
        on = value;
      }
    }
    dbus_message_unref(reply);
    return on;
  }

  // Changes whenever the connection is replaced: elements of an earlier
  // connection are dead.
  std::uint64_t generation() const { return generation_; }

  bool hung(std::int64_t pid) {
    auto it = hungUntil_.find(pid);
    if (it == hungUntil_.end()) return false;
    if (Clock::now() < it->second) return true;
    hungUntil_.erase(it);
    return false;
  }
  void markHung(std::int64_t pid) { hungUntil_[pid] = Clock::now() + kHungPause; }

  // The process id of an application's root element, by its bus name.
  std::int64_t processOf(AtspiAccessible* application) {
    AtspiApplication* app = ATSPI_OBJECT(application)->app;
    if (!app || !app->bus_name) return -1;
    std::string name = app->bus_name;
    if (auto it = pids_.find(name); it != pids_.end()) return it->second;
    GErrorHolder error;
    guint pid = atspi_accessible_get_process_id(application, error.out());
    if (error.failed()) return -1;
    pids_[name] = pid;
    return pid;
  }

 private:
  Connection() = default;

  void disconnect() {
    dbus_connection_unref(bus_);
    bus_ = nullptr;
    atspi_exit();
    ++generation_;
    pids_.clear();
    hungUntil_.clear();
    lastAttempt_.reset();
  }

  DBusConnection* sessionBus() {
    if (session_ && dbus_connection_get_is_connected(session_)) return session_;
    if (session_) {
      dbus_connection_unref(session_);
      session_ = nullptr;
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    dbus_error_free(&error);
    if (!connection) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_error_init(&error);
    if (!dbus_bus_register(connection, &error)) {
      dbus_error_free(&error);
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      return nullptr;
    }
    session_ = connection;
    return session_;
  }

  // Whether an accessibility bus can be found: named in the environment, or
  // its launcher answers on the session bus (which starts it on demand).
  // Checked first because the library cannot start without one and never
  // recovers from that in-process.
  bool busAnnounced() {
    const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
    if (address && *address) return true;
    DBusConnection* session = sessionBus();
    if (!session) return false;
    DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    if (!message) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, message, kBusQueryTimeoutMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    if (!reply) return false;
    const char* busAddress = nullptr;
    bool found = dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &busAddress, DBUS_TYPE_INVALID) &&
                 busAddress && *busAddress;
    dbus_message_unref(reply);
    return found;
  }

  DBusConnection* bus_ = nullptr;
  DBusConnection* session_ = nullptr;
  std::optional<Clock::time_point> lastAttempt_;
  std::uint64_t generation_ = 1;
  std::unordered_map<std::string, std::int64_t> pids_;
  std::map<std::int64_t, Clock::time_point> hungUntil_;
};

// ---- reading elements, with the library held -------------------------------------

struct Extents {
  AXPoint position;
  AXSize size;
};

struct WindowFacts {
  std::int64_t pid = 0;
  Extents extents;
  std::string title;
};

class Reader {
 public:
  // Resolves `element` for a call: an error when the call cannot go ahead.
  static std::optional<AXError> check(AtspiElement& element) {
    Connection& connection = Connection::instance();
    if (!connection.ensure()) return AXError::notTrusted;
    if (element.generation() != connection.generation()) return AXError::invalidElement;
    if (!element.object() && element.isApplication()) element.setObject(findApplication(element.pid()));
    if (!element.object()) return processAlive(element.pid()) ? AXError::failure : AXError::invalidElement;
    if (connection.hung(element.pid())) return AXError::cannotComplete;
    return std::nullopt;
  }

  // The root element of the application with that process id, or null.
  static AtspiAccessible* findApplication(std::int64_t pid) {
    if (pid <= 0) return nullptr;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GErrorHolder error;
    int count = atspi_accessible_get_child_count(desktop.get(), error.out());
    for (int i = 0; i < count; ++i) {
      Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (application && Connection::instance().processOf(application.get()) == pid) return application.release();
    }
    return nullptr;
  }

  explicit Reader(AtspiElement& element) : element_(element), object_(element.object()) {}

  AXAttributeResult attribute(std::string_view name) {
    if (element_.isApplication()) return applicationAttribute(name);
    if (name == ax::role) return role() ? value(std::string(*roleName_)) : failed();
    if (name == ax::subrole) return subrole();
    if (name == ax::title) return title();
    if (name == ax::description) return nonEmpty(call([&](GError** e) {
      return takeString(atspi_accessible_get_description(object_, e));
    }));
    if (name == ax::identifier) return nonEmpty(call([&](GError** e) {
      return takeString(atspi_accessible_get_accessible_id(object_, e));
    }));
    if (name == ax::enabled) return states() ? value(has(ATSPI_STATE_ENABLED)) : failed();
    if (name == ax::focused) {
      if (!role() || !states()) return failed();
      return value(has(isWindowRole(role_) ? ATSPI_STATE_ACTIVE : ATSPI_STATE_FOCUSED));
    }
    if (name == ax::value) return valueAttribute();
    if (name == ax::position || name == ax::size) {
      auto extents = this->extents();
      if (const auto* error = std::get_if<AXError>(&extents)) return fail(*error);
      const Extents& e = std::get<Extents>(extents);
      if (name == ax::position) return value(e.position);
      return value(e.size);
    }
    if (name == ax::children) return children();
    if (name == ax::windows) return fail(AXError::attributeUnsupported);
    return fail(AXError::attributeUnsupported);
  }

  AXActionNamesResult actionNames() {
    if (element_.isApplication()) return {AXError::success, {}};
    if (!role()) return {failedError(), {}};
    AXStringList names;
    if (isWindowRole(role_)) names.emplace_back(ax::raiseAction);
    Ref<AtspiAction> action(atspi_accessible_get_action_iface(object_));
    if (!action) {
      if (!alive()) return {AXError::invalidElement, {}};
      return {AXError::success, std::move(names)};
    }
    auto toolkitNames = this->toolkitActions(action.get());
    if (!toolkitNames) return {failedError(), {}};
    for (std::string& toolkitName : *toolkitNames) {
      std::string name = axAction(std::move(toolkitName));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return {AXError::success, std::move(names)};
  }

  AXError perform(std::string_view name) {
    if (element_.isApplication()) return AXError::actionUnsupported;
    if (!role()) return failedError();
    Ref<AtspiAction> action(atspi_accessible_get_action_iface(object_));
    if (action) {
      auto toolkitNames = toolkitActions(action.get());
      if (!toolkitNames) return failedError();
      for (std::size_t i = 0; i < toolkitNames->size(); ++i) {
        if (axAction((*toolkitNames)[i]) != name) continue;
        bool done = call([&](GError** e) { return atspi_action_do_action(action.get(), static_cast<gint>(i), e); });
        element_.role.reset();
        element_.states.reset();
        element_.extents.reset();
        return done ? AXError::success : failedError();
      }
    }
    if (name == ax::raiseAction && isWindowRole(role_)) {
      Ref<AtspiComponent> component(atspi_accessible_get_component_iface(object_));
      if (!component) return alive() ? AXError::actionUnsupported : AXError::invalidElement;
      call([&](GError** e) { return atspi_component_grab_focus(component.get(), e); });
      // The window manager has the last word on raising; only a dead or hung
      // application is an error here.
      return failed_ ? failedError() : AXError::success;
    }
    return alive() ? AXError::actionUnsupported : AXError::invalidElement;
  }

  // Process id, screen extents and title of a window element.
  std::variant<AXError, WindowFacts> windowFacts() {
    if (element_.isApplication()) return AXError::illegalArgument;
    if (!role()) return failedError();
    if (!isWindowRole(role_)) return AXError::illegalArgument;
    auto extents = this->extents();
    if (const auto* error = std::get_if<AXError>(&extents)) return *error;
    std::string title = call([&](GError** e) { return takeString(atspi_accessible_get_name(object_, e)); });
    if (failed_) return failedError();
    return WindowFacts{element_.pid(), std::get<Extents>(extents), std::move(title)};
  }

 private:
  static AXAttributeResult value(AXAttributeValue v) { return {AXError::success, std::move(v)}; }
  static AXAttributeResult fail(AXError error) { return {error, std::nullopt}; }
  AXAttributeResult failed() { return fail(failedError()); }
  AXAttributeResult nonEmpty(std::string text) {
    if (failed_) return failed();
    if (text.empty()) return fail(AXError::noValue);
    return value(std::move(text));
  }

  // Runs one library call and notes whether it failed, and whether it failed
  // by running into the time-out.
  template <typename F>
  std::invoke_result_t<F, GError**> call(F f) {
    GErrorHolder error;
    auto started = Clock::now();
    auto result = f(error.out());
    if (Clock::now() - started >= kTimedOut) {
      timedOut_ = true;
      failed_ = true;
    }
    if (error.failed()) {
      failed_ = true;
      errorMessage_ = error.message();
    }
    return result;
  }

  // The error for the last failed call.
  AXError failedError() {
    if (timedOut_) {
      Connection::instance().markHung(element_.pid());
      return AXError::cannotComplete;
    }
    return alive() ? AXError::failure : AXError::invalidElement;
  }

  // Whether the element's user-interface object still exists.
  bool alive() {
    if (!processAlive(element_.pid())) return false;
    AtspiApplication* app = ATSPI_OBJECT(object_)->app;
    if (!app || !app->bus) return false;
    if (errorMessage_.find("nknown object") != std::string::npos ||
        errorMessage_.find("UnknownObject") != std::string::npos) {
      return false;
    }
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object_));
    return !(states && atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT));
  }

  bool role() {
    if (roleName_) return true;
    if (element_.role && Clock::now() - element_.role->at < kRecent) {
      role_ = element_.role->role;
      roleName_ = element_.role->name;
      return true;
    }
    role_ = call([&](GError** e) { return atspi_accessible_get_role(object_, e); });
    if (failed_) return false;
    bool multiLine = false;
    if (role_ == ATSPI_ROLE_TEXT) {
      if (!states()) return false;
      multiLine = has(ATSPI_STATE_MULTI_LINE);
    }
    roleName_ = axRole(role_, multiLine);
    element_.role = AtspiElement::RecentRole{Clock::now(), role_, *roleName_};
    return true;
  }

  bool states() {
    if (states_) return true;
    if (element_.states && Clock::now() - element_.states->at < kRecent) {
      states_ = element_.states->states;
      return true;
    }
    Ref<AtspiStateSet> set(call([&](GError**) { return atspi_accessible_get_state_set(object_); }));
    states_ = stateBits(set.get());
    if (!set || has(ATSPI_STATE_DEFUNCT)) {
      failed_ = true;
      return false;
    }
    element_.states = AtspiElement::Recent{Clock::now(), *states_};
    return true;
  }
  bool has(AtspiStateType state) const { return states_ && (*states_ >> state & 1) != 0; }

  static std::uint64_t stateBits(AtspiStateSet* set) {
    std::uint64_t bits = 0;
    if (!set) return bits;
    for (int state = 0; state < ATSPI_STATE_LAST_DEFINED && state < 64; ++state) {
      if (atspi_state_set_contains(set, static_cast<AtspiStateType>(state))) bits |= std::uint64_t(1) << state;
    }
    return bits;
  }

  AXAttributeResult subrole() {
    if (!role()) return failed();
    switch (role_) {
      case ATSPI_ROLE_FRAME:
      case ATSPI_ROLE_WINDOW: return value(std::string("AXStandardWindow"));
      case ATSPI_ROLE_DIALOG:
      case ATSPI_ROLE_ALERT:
      case ATSPI_ROLE_FILE_CHOOSER:
      case ATSPI_ROLE_COLOR_CHOOSER: return value(std::string("AXDialog"));
      case ATSPI_ROLE_PASSWORD_TEXT: return value(std::string("AXSecureTextField"));
      case ATSPI_ROLE_TOGGLE_BUTTON: return value(std::string("AXToggle"));
      case ATSPI_ROLE_PAGE_TAB: return value(std::string("AXTabButton"));
      default: return fail(AXError::attributeUnsupported);
    }
  }

  AXAttributeResult title() {
    if (!role()) return failed();
    // Static text carries its text as its value, not as a title.
    if (*roleName_ == "AXStaticText") return fail(AXError::noValue);
    return nonEmpty(call([&](GError** e) { return takeString(atspi_accessible_get_name(object_, e)); }));
  }

  AXAttributeResult valueAttribute() {
    if (!role()) return failed();
    if (isCheckRole(role_)) {
      if (!states()) return failed();
      return value(has(ATSPI_STATE_CHECKED) || has(ATSPI_STATE_PRESSED));
    }
    if (isTextRole(*roleName_)) {
      Ref<AtspiText> text(atspi_accessible_get_text_iface(object_));
      if (text) {
        std::string contents = call([&](GError** e) { return takeString(atspi_text_get_text(text.get(), 0, -1, e)); });
        if (failed_) return failed();
        return value(std::move(contents));
      }
    }
    Ref<AtspiValue> number(atspi_accessible_get_value_iface(object_));
    if (number) {
      double current = call([&](GError** e) { return atspi_value_get_current_value(number.get(), e); });
      if (failed_) return failed();
      return value(current);
    }
    return alive() ? fail(AXError::attributeUnsupported) : fail(AXError::invalidElement);
  }

  std::variant<AXError, Extents> extents() {
    if (element_.extents && Clock::now() - element_.extents->first < kRecent) {
      const auto& e = element_.extents->second;
      return Extents{{e[0], e[1]}, {e[2], e[3]}};
    }
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(object_));
    if (!component) return alive() ? AXError::attributeUnsupported : AXError::invalidElement;
    AtspiRect* rect = call([&](GError** e) {
      return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e);
    });
    if (!rect || failed_) {
      g_free(rect);
      return failedError();
    }
    Extents extents{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
    g_free(rect);
    element_.extents.emplace(Clock::now(), std::array<double, 4>{extents.position.x, extents.position.y,
                                                                  extents.size.width, extents.size.height});
    return extents;
  }

  // Children that are on screen.
  AXAttributeResult children() {
    gint count = call([&](GError** e) { return atspi_accessible_get_child_count(object_, e); });
    if (failed_ || count < 0) return failed();
    AXElementList list;
    for (gint i = 0; i < count; ++i) {
      Ref<AtspiAccessible> child(call([&](GError** e) { return atspi_accessible_get_child_at_index(object_, i, e); }));
      if (timedOut_) return failed();
      if (!child) continue;
      Ref<AtspiStateSet> set(atspi_accessible_get_state_set(child.get()));
      std::uint64_t states = stateBits(set.get());
      if (!(states >> ATSPI_STATE_SHOWING & 1) || (states >> ATSPI_STATE_DEFUNCT & 1)) continue;
      auto element = std::make_shared<AtspiElement>(child.release(), element_.pid(),
                                                    Connection::instance().generation(), false);
      element->states = AtspiElement::Recent{Clock::now(), states};
      list.push_back(std::move(element));
    }
    failed_ = false;  // a child that vanished meanwhile is simply left out
    return value(std::move(list));
  }

  AXAttributeResult applicationAttribute(std::string_view name) {
    if (name == ax::role) return value(std::string("AXApplication"));
    if (name == ax::enabled) return value(true);
    if (name == ax::title) {
      return nonEmpty(call([&](GError** e) { return takeString(atspi_accessible_get_name(object_, e)); }));
    }
    if (name == ax::windows || name == ax::children) {
      AXAttributeResult result = children();
      if (result.error != AXError::success) return result;
      // Only top-level windows count as the application's windows.
      auto& list = std::get<AXElementList>(*result.value);
      std::erase_if(list, [&](const AXElementRef& child) {
        auto* element = static_cast<AtspiElement*>(child.get());
        AtspiRole role = call([&](GError** e) { return atspi_accessible_get_role(element->object(), e); });
        return !isWindowRole(role);
      });
      if (timedOut_) return failed();
      failed_ = false;
      return result;
    }
    return fail(AXError::attributeUnsupported);
  }

  std::optional<std::vector<std::string>> toolkitActions(AtspiAction* action) {
    gint count = call([&](GError** e) { return atspi_action_get_n_actions(action, e); });
    if (failed_) return std::nullopt;
    std::vector<std::string> names;
    for (gint i = 0; i < count; ++i) {
      std::string name = call([&](GError** e) { return takeString(atspi_action_get_action_name(action, i, e)); });
      if (failed_) return std::nullopt;
      names.push_back(std::move(name));
    }
    return names;
  }

  AtspiElement& element_;
  AtspiAccessible* object_;
  AtspiRole role_ = ATSPI_ROLE_INVALID;
  std::optional<std::string_view> roleName_;
  std::optional<std::uint64_t> states_;
  bool failed_ = false;
  bool timedOut_ = false;
  std::string errorMessage_;
};

// ---- matching window elements to X windows ---------------------------------------

// Window frames of the toolkit and client areas of the window list may differ
// by the window manager's decorations.
constexpr double kExtentsTolerance = 64;

std::uint32_t matchWindow(const WindowFacts& facts, const std::vector<WindowDescription>& windows) {
  struct Candidate {
    std::uint32_t number;
    bool sameTitle;
    std::optional<double> distance;  // set when the bounds match the extents
  };
  std::vector<Candidate> candidates;
  for (const WindowDescription& window : windows) {
    if (!window.number || *window.number <= 0 || *window.number > 0xffffffffLL) continue;
    if (!window.ownerPID || *window.ownerPID != facts.pid) continue;
    Candidate candidate{static_cast<std::uint32_t>(*window.number), window.name && *window.name == facts.title,
                        std::nullopt};
    if (window.bounds && window.bounds->x && window.bounds->y && window.bounds->width && window.bounds->height) {
      const WindowBounds& b = *window.bounds;
      double dx = std::abs(*b.x - facts.extents.position.x);
      double dy = std::abs(*b.y - facts.extents.position.y);
      double dw = std::abs(*b.width - facts.extents.size.width);
      double dh = std::abs(*b.height - facts.extents.size.height);
      if (std::max({dx, dy, dw, dh}) <= kExtentsTolerance) candidate.distance = dx + dy + dw + dh;
    }
    candidates.push_back(candidate);
  }
  // The closest window at about the same place; between those, the same
  // title counts as being closer.
  const Candidate* best = nullptr;
  auto score = [](const Candidate& c) { return *c.distance - (c.sameTitle ? kExtentsTolerance : 0); };
  for (const Candidate& c : candidates) {
    if (c.distance && (!best || score(c) < score(*best))) best = &c;
  }
  if (best) return best->number;
  // Else the one window of that title, else the application's only window.
  const Candidate* titled = nullptr;
  for (const Candidate& c : candidates) {
    if (!c.sameTitle) continue;
    if (titled) return 0;
    titled = &c;
  }
  if (titled) return titled->number;
  return candidates.size() == 1 ? candidates.front().number : 0;
}

// ---- the service -----------------------------------------------------------------

class AtspiAccessibility final : public AccessibilityService {
 public:
  explicit AtspiAccessibility(AtspiWindowSupport support) : support_(std::move(support)) {}

  bool isProcessTrusted() override {
    return library().run<bool>(
        [] {
          Connection& connection = Connection::instance();
          return connection.ensure() && connection.enabled();
        },
        false);
  }

  AXElementRef applicationElement(std::int64_t pid) override {
    return library().run<AXElementRef>(
        [pid]() -> AXElementRef {
          Connection& connection = Connection::instance();
          AtspiAccessible* object = connection.ensure() ? Reader::findApplication(pid) : nullptr;
          return std::make_shared<AtspiElement>(object, pid, connection.generation(), true);
        },
        std::make_shared<AtspiElement>(nullptr, pid, 0, true));
  }

  AXAttributeResult copyAttributeValue(const AXElementRef& element, std::string_view attribute) override {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e) return {AXError::illegalArgument, std::nullopt};
    return library().run<AXAttributeResult>(
        [element, attribute = std::string(attribute), e]() -> AXAttributeResult {
          if (auto error = Reader::check(*e)) return {*error, std::nullopt};
          return Reader(*e).attribute(attribute);
        },
        {AXError::cannotComplete, std::nullopt});
  }

  AXError setAttributeValue(const AXElementRef& element, std::string_view attribute,
                            const AXAttributeValue& value) override {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e) return AXError::illegalArgument;
    std::optional<AXPoint> position;
    std::optional<AXSize> size;
    if (attribute == ax::position) {
      const auto* point = std::get_if<AXPoint>(&value);
      if (!point || !std::isfinite(point->x) || !std::isfinite(point->y)) return AXError::illegalArgument;
      position = *point;
    } else if (attribute == ax::size) {
      const auto* s = std::get_if<AXSize>(&value);
      if (!s || !(s->width >= 1 && s->height >= 1) || !std::isfinite(s->width) || !std::isfinite(s->height)) {
        return AXError::illegalArgument;
      }
      size = *s;
    } else {
      return AXError::attributeUnsupported;
    }
    if (e->isApplication()) return AXError::attributeUnsupported;
    std::uint32_t window = 0;
    if (AXError error = resolveWindow(element, window); error != AXError::success) {
      return error == AXError::illegalArgument ? AXError::attributeUnsupported : error;
    }
    if (!support_.moveResize) return AXError::failure;
    return support_.moveResize(window, position, size) ? AXError::success : AXError::failure;
  }

  AXActionNamesResult copyActionNames(const AXElementRef& element) override {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e) return {AXError::illegalArgument, {}};
    return library().run<AXActionNamesResult>(
        [element, e]() -> AXActionNamesResult {
          if (auto error = Reader::check(*e)) return {*error, {}};
          return Reader(*e).actionNames();
        },
        {AXError::cannotComplete, {}});
  }

  AXError performAction(const AXElementRef& element, std::string_view action) override {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e) return AXError::illegalArgument;
    return library().run<AXError>(
        [element, action = std::string(action), e] {
          if (auto error = Reader::check(*e)) return *error;
          return Reader(*e).perform(action);
        },
        AXError::cannotComplete);
  }

  std::uint32_t windowNumber(const AXElementRef& element) override {
    std::uint32_t window = 0;
    return resolveWindow(element, window) == AXError::success ? window : 0;
  }

 private:
  static Library& library() { return Library::instance(); }

  // The X window of a window element.
  AXError resolveWindow(const AXElementRef& element, std::uint32_t& window) {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e) return AXError::illegalArgument;
    auto facts = library().run<std::variant<AXError, WindowFacts>>(
        [element, e]() -> std::variant<AXError, WindowFacts> {
          if (auto error = Reader::check(*e)) return *error;
          return Reader(*e).windowFacts();
        },
        AXError::cannotComplete);
    if (const auto* error = std::get_if<AXError>(&facts)) return *error;
    if (!support_.windowList) return AXError::failure;
    auto windows = support_.windowList();
    if (!windows) return AXError::cannotComplete;
    window = matchWindow(std::get<WindowFacts>(facts), *windows);
    return window ? AXError::success : AXError::failure;
  }

  AtspiWindowSupport support_;
};

}  // namespace

std::shared_ptr<AccessibilityService> makeAtspiAccessibility(AtspiWindowSupport support) {
  return std::make_shared<AtspiAccessibility>(std::move(support));
}

}  // namespace corvane::platform::x11
