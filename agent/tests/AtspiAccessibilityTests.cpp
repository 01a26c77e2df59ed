// The accessibility service of the X11 desktop against the real accessibility
// bus and the GTK demo application, on a private virtual desktop.

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "CorvaneAgent/AXSerializer.h"
#include "platform/x11/AtspiAccessibility.h"

// Xlib's macros last: they collide with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "SuiteSetUp.h"
#include "VirtualDesktop.h"

namespace corvane {
namespace {

namespace ax = platform::ax;
using platform::AXElementRef;
using platform::AXError;
using platform::WindowDescription;
using testing_support::VirtualDesktop;

// ---- the X side, read directly ----------------------------------------------------

std::optional<unsigned long> cardinal(Display* dpy, Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

std::optional<std::string> utf8Title(Display* dpy, Window window) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    title = std::string(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

struct XGeometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

XGeometry geometryOf(Display* dpy, Window window) {
  Window root, child;
  int x, y;
  unsigned width, height, border, depth;
  XGeometry g;
  if (!XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth)) return g;
  XTranslateCoordinates(dpy, window, root, 0, 0, &g.x, &g.y, &child);
  g.width = width;
  g.height = height;
  return g;
}

// The window manager's client windows with owner pid, title and bounds.
std::optional<std::vector<WindowDescription>> clientList() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  std::vector<WindowDescription> list;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    auto* windows = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      Window w = windows[i];
      XGeometry g = geometryOf(dpy, w);
      WindowDescription d;
      d.number = static_cast<std::int64_t>(w);
      d.layer = 0;
      d.bounds = platform::WindowBounds{double(g.x), double(g.y), double(g.width), double(g.height)};
      if (auto pid = cardinal(dpy, w, "_NET_WM_PID")) d.ownerPID = static_cast<std::int64_t>(*pid);
      d.name = utf8Title(dpy, w);
      list.push_back(std::move(d));
    }
  }
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return list;
}

XGeometry xGeometry(std::uint32_t window) {
  Display* dpy = XOpenDisplay(nullptr);
  XGeometry g = geometryOf(dpy, window);
  XCloseDisplay(dpy);
  return g;
}

struct MoveResize {
  std::uint32_t window;
  std::optional<platform::AXPoint> position;
  std::optional<platform::AXSize> size;
};

// ---- the session's accessibility switch --------------------------------------------

bool setAccessibilityEnabled(bool on) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* session = dbus_connection_open_private(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &error);
  if (!session || !dbus_bus_register(session, &error)) {
    dbus_error_free(&error);
    return false;
  }
  DBusMessage* message =
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  DBusMessageIter iter, variant;
  dbus_message_iter_init_append(message, &iter);
  const char* interface = "org.a11y.Status";
  const char* property = "IsEnabled";
  dbus_bool_t value = on;
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &property);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&iter, &variant);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, message, 10000, &error);
  dbus_message_unref(message);
  dbus_error_free(&error);
  bool done = reply != nullptr;
  if (reply) dbus_message_unref(reply);
  dbus_connection_close(session);
  dbus_connection_unref(session);
  return done;
}

// ---- tree helpers ------------------------------------------------------------------

void flatten(const AXNode& node, std::vector<const AXNode*>& out) {
  out.push_back(&node);
  for (const AXNode& child : node.children) flatten(child, out);
}

const AXNode* find(const AXNode& root, std::function<bool(const AXNode&)> match) {
  std::vector<const AXNode*> nodes;
  flatten(root, nodes);
  for (const AXNode* node : nodes) {
    if (match(*node)) return node;
  }
  return nullptr;
}

const AXNode* findTitled(const AXNode& root, std::string_view role, std::string_view title) {
  return find(root, [&](const AXNode& n) { return n.role == role && n.title && *n.title == title; });
}

const AXNode* findRole(const AXNode& root, std::string_view role) {
  return find(root, [&](const AXNode& n) { return n.role == role; });
}

bool hasAction(const AXNode& node, std::string_view action) {
  return std::find(node.actions.begin(), node.actions.end(), action) != node.actions.end();
}

bool inside(const AXFrame& inner, const AXFrame& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// ---- the suite: one desktop, the accessibility bus switched on ---------------------

class AtspiAccessibilityTest : public ::testing::Test {
 protected:
  struct Demo {
    pid_t pid = 0;
    std::uint32_t window = 0;
    AXElementRef element;
  };

  static void SetUpTestSuite() {
    suite_.run([] {
      desktop_ = new VirtualDesktop();
      if (!setAccessibilityEnabled(true)) throw std::runtime_error("cannot switch accessibility on");
    });
    platform::x11::AtspiWindowSupport support;
    support.windowList = clientList;
    support.moveResize = [](std::uint32_t window, std::optional<platform::AXPoint> position,
                            std::optional<platform::AXSize> size) {
      {
        std::lock_guard lock(movesMutex_);
        moves_.push_back({window, position, size});
      }
      Display* dpy = XOpenDisplay(nullptr);
      if (!dpy) return false;
      // Only what was asked for: a size read back now may be one the window
      // manager has not applied yet.
      if (position) XMoveWindow(dpy, window, int(position->x), int(position->y));
      if (size) XResizeWindow(dpy, window, unsigned(size->width), unsigned(size->height));
      XCloseDisplay(dpy);
      return true;
    };
    service_ = platform::x11::makeAtspiAccessibility(support);
  }

  static void TearDownTestSuite() {
    service_.reset();
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(suite_.ready()) << suite_.error(); }

  static platform::AccessibilityService& service() { return *service_; }

  // Starts the demo application and waits until its window is on the
  // accessibility bus and matched to its X window.
  static Demo launchDemo(const std::string& title) {
    Demo demo;
    demo.pid = desktop_->launch({CORVANE_DEMO_BINARY, "--title", title}, {"GSETTINGS_BACKEND=memory"});
    eventually([&] {
      auto windows = clientList();
      if (!windows) return false;
      for (const WindowDescription& w : *windows) {
        if (w.ownerPID == demo.pid && w.name == title) demo.window = static_cast<std::uint32_t>(*w.number);
      }
      if (!demo.window) return false;
      demo.element = platform::findWindowElement(service(), demo.pid, demo.window);
      return demo.element != nullptr;
    }, std::chrono::seconds(60));
    return demo;
  }

  static AXNode walk(const Demo& demo, AXElementMap& elements) {
    AXSerializer serializer(service());
    return serializer.serializeWindow(demo.element, demo.window, 20, elements);
  }

  static const Demo& mainDemo() {
    static Demo demo = launchDemo("Corvane Demo");
    return demo;
  }

  static inline VirtualDesktop* desktop_ = nullptr;
  static inline testing_support::SuiteSetUp suite_;
  static inline std::shared_ptr<platform::AccessibilityService> service_;
  static inline std::mutex movesMutex_;
  static inline std::vector<MoveResize> moves_;
};

TEST_F(AtspiAccessibilityTest, TrustFollowsTheSessionsAccessibilitySwitch) {
  EXPECT_TRUE(service().isProcessTrusted());
  ASSERT_TRUE(setAccessibilityEnabled(false));
  EXPECT_FALSE(service().isProcessTrusted());
  ASSERT_TRUE(setAccessibilityEnabled(true));
  EXPECT_TRUE(service().isProcessTrusted());
}

TEST_F(AtspiAccessibilityTest, DemoTreeHasTheExpectedRolesAndStableIds) {
  const Demo& demo = mainDemo();
  ASSERT_NE(demo.element, nullptr) << "the demo window never appeared on the accessibility bus";

  AXElementRef app = service().applicationElement(demo.pid);
  EXPECT_EQ(platform::readString(service(), app, ax::role), "AXApplication");
  EXPECT_EQ(service().windowNumber(demo.element), demo.window);

  AXElementMap elements;
  AXNode tree = walk(demo, elements);
  EXPECT_EQ(tree.role, "AXWindow");
  EXPECT_EQ(tree.subrole, "AXStandardWindow");
  EXPECT_EQ(tree.title, "Corvane Demo");
  EXPECT_TRUE(hasAction(tree, ax::raiseAction));
  XGeometry x = xGeometry(demo.window);
  EXPECT_GE(tree.frame.width, x.width);
  EXPECT_GE(tree.frame.height, x.height);

  const AXNode* increment = findTitled(tree, "AXButton", "Increment");
  const AXNode* clear = findTitled(tree, "AXButton", "Clear");
  const AXNode* option = findTitled(tree, "AXCheckBox", "Option");
  const AXNode* entry = findRole(tree, "AXTextField");
  const AXNode* notes = findRole(tree, "AXTextArea");
  const AXNode* count = find(tree, [](const AXNode& n) { return n.role == "AXStaticText" && n.value == AXValue::string("Count: 0"); });
  ASSERT_TRUE(increment && clear && option && entry && notes && count);
  EXPECT_TRUE(hasAction(*increment, ax::pressAction));
  EXPECT_EQ(platform::readString(service(), elements.at(increment->id), ax::identifier), "demo.increment");
  EXPECT_EQ(entry->title, "Text");
  EXPECT_EQ(notes->title, "Notes");
  EXPECT_TRUE(increment->enabled);
  EXPECT_EQ(option->value, AXValue::boolean(false));
  EXPECT_EQ(entry->value, AXValue::string(""));
  EXPECT_FALSE(count->title.has_value());
  EXPECT_TRUE(findRole(tree, "AXScrollArea"));
  // Frames are on screen, inside the window.
  for (const AXNode* node : {increment, clear, option, entry, notes, count}) {
    EXPECT_GT(node->frame.width, 0) << node->role;
    EXPECT_TRUE(inside(node->frame, tree.frame)) << node->role;
  }
  // Every element of the demo has a role of the vocabulary.
  EXPECT_EQ(find(tree, [](const AXNode& n) { return n.role == "AXUnknown"; }), nullptr);

  AXElementMap again;
  AXNode second = walk(demo, again);
  std::vector<const AXNode*> first, next;
  flatten(tree, first);
  flatten(second, next);
  ASSERT_EQ(first.size(), next.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]->id, next[i]->id);
  EXPECT_EQ(elements.size(), first.size()) << "ids are unique within the tree";
}

TEST_F(AtspiAccessibilityTest, ConcurrentWalksAgree) {
  const Demo& demo = mainDemo();
  ASSERT_NE(demo.element, nullptr);
  AXElementMap elements;
  const AXNode reference = walk(demo, elements);
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        AXElementMap map;
        if (walk(demo, map) != reference) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(AtspiAccessibilityTest, PressActsOnTheApplication) {
  const Demo& demo = mainDemo();
  ASSERT_NE(demo.element, nullptr);
  AXElementMap elements;
  AXNode tree = walk(demo, elements);
  const AXNode* increment = findTitled(tree, "AXButton", "Increment");
  const AXNode* option = findTitled(tree, "AXCheckBox", "Option");
  ASSERT_TRUE(increment && option);

  auto countShown = [&] {
    AXElementMap map;
    AXNode now = walk(demo, map);
    const AXNode* count = find(now, [](const AXNode& n) {
      return n.role == "AXStaticText" && n.value && n.value->isString() &&
             std::get<std::string>(n.value->payload).starts_with("Count: ");
    });
    return count ? std::get<std::string>(count->value->payload) : std::string();
  };
  std::string before = countShown();
  ASSERT_FALSE(before.empty());
  int n = std::stoi(before.substr(7));

  EXPECT_EQ(service().performAction(elements.at(increment->id), ax::pressAction), AXError::success);
  EXPECT_TRUE(eventually([&] { return countShown() == "Count: " + std::to_string(n + 1); })) << countShown();

  EXPECT_EQ(service().performAction(elements.at(option->id), ax::pressAction), AXError::success);
  EXPECT_TRUE(eventually([&] {
    return platform::readBool(service(), elements.at(option->id), ax::value) == true;
  }));
  EXPECT_TRUE(eventually([&] {
    AXElementMap map;
    AXNode now = walk(demo, map);
    return find(now, [](const AXNode& n) { return n.value == AXValue::string("Option: on"); }) != nullptr;
  }));
}

TEST_F(AtspiAccessibilityTest, WindowsMoveAndResizeThroughTheWindowManager) {
  // Larger than the demo's default: a window can always grow, while its
  // smallest size is the toolkit's to choose.
  Demo demo = launchDemo("Corvane Resize");
  ASSERT_NE(demo.element, nullptr);
  ASSERT_EQ(service().setAttributeValue(demo.element, ax::size, platform::AXSize{560, 460}), AXError::success);
  ASSERT_EQ(service().setAttributeValue(demo.element, ax::position, platform::AXPoint{200, 150}), AXError::success);
  {
    std::lock_guard lock(movesMutex_);
    ASSERT_GE(moves_.size(), 2u);
    EXPECT_EQ(moves_[moves_.size() - 2].window, demo.window);
    EXPECT_EQ(moves_[moves_.size() - 2].size, (platform::AXSize{560, 460}));
    EXPECT_FALSE(moves_[moves_.size() - 2].position);
    EXPECT_EQ(moves_.back().position, (platform::AXPoint{200, 150}));
  }
  EXPECT_TRUE(eventually([&] {
    XGeometry g = xGeometry(demo.window);
    return g.width == 560 && g.height == 460;
  }));
  // The accessibility tree follows the real window.
  EXPECT_TRUE(eventually([&] {
    auto size = platform::readSize(service(), demo.element, ax::size);
    return size && size->width >= 560 && size->width < 560 + 64;
  }));
  EXPECT_EQ(service().windowNumber(demo.element), demo.window) << "still matched after the move";
  VirtualDesktop::stop(demo.pid);
}

TEST_F(AtspiAccessibilityTest, RefusedRequestsGiveTheirErrors) {
  const Demo& demo = mainDemo();
  ASSERT_NE(demo.element, nullptr);
  AXElementMap elements;
  AXNode tree = walk(demo, elements);
  const AXNode* increment = findTitled(tree, "AXButton", "Increment");
  ASSERT_TRUE(increment);
  AXElementRef button = elements.at(increment->id);
  AXElementRef app = service().applicationElement(demo.pid);

  struct Case {
    const char* what;
    AXError got;
    AXError expected;
  };
  const Case cases[] = {
      {"read of a null element", service().copyAttributeValue(nullptr, ax::role).error, AXError::illegalArgument},
      {"unknown attribute", service().copyAttributeValue(button, "AXNoSuchThing").error,
       AXError::attributeUnsupported},
      {"windows of a button", service().copyAttributeValue(button, ax::windows).error,
       AXError::attributeUnsupported},
      {"unknown action", service().performAction(button, "AXNoSuchAction"), AXError::actionUnsupported},
      {"action on an application", service().performAction(app, ax::pressAction), AXError::actionUnsupported},
      {"size of a button", service().setAttributeValue(button, ax::size, platform::AXSize{10, 10}),
       AXError::attributeUnsupported},
      {"title of a window", service().setAttributeValue(demo.element, ax::title, std::string("x")),
       AXError::attributeUnsupported},
      {"size given as a point", service().setAttributeValue(demo.element, ax::size, platform::AXPoint{1, 2}),
       AXError::illegalArgument},
      {"empty size", service().setAttributeValue(demo.element, ax::size, platform::AXSize{0, 0}),
       AXError::illegalArgument},
      {"read on an application that never ran",
       service().copyAttributeValue(service().applicationElement(999999999), ax::role).error,
       AXError::invalidElement},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(service().windowNumber(button), 0u);
  EXPECT_EQ(service().windowNumber(nullptr), 0u);
}

TEST_F(AtspiAccessibilityTest, AKilledApplicationsElementsAreInvalid) {
  Demo demo = launchDemo("Corvane Killed");
  ASSERT_NE(demo.element, nullptr);
  AXElementMap elements;
  AXNode tree = walk(demo, elements);
  const AXNode* increment = findTitled(tree, "AXButton", "Increment");
  ASSERT_TRUE(increment);
  AXElementRef button = elements.at(increment->id);

  ASSERT_EQ(::kill(demo.pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    return service().copyAttributeValue(button, ax::title).error == AXError::invalidElement &&
           service().copyAttributeValue(demo.element, ax::role).error == AXError::invalidElement;
  }));
  EXPECT_EQ(service().performAction(button, ax::pressAction), AXError::invalidElement);
  EXPECT_EQ(service().copyActionNames(button).error, AXError::invalidElement);
  EXPECT_EQ(service().windowNumber(demo.element), 0u);
  // A walk still gives the placeholder root.
  AXElementMap after;
  AXNode dead = walk(demo, after);
  EXPECT_EQ(dead.role, "AXUnknown");
  EXPECT_TRUE(dead.children.empty());
  // The service keeps serving the living.
  EXPECT_EQ(platform::readString(service(), mainDemo().element, ax::title), "Corvane Demo");
}

TEST_F(AtspiAccessibilityTest, AHungApplicationCannotComplete) {
  Demo demo = launchDemo("Corvane Hung");
  ASSERT_NE(demo.element, nullptr);
  AXElementMap elements;
  walk(demo, elements);

  ASSERT_EQ(::kill(demo.pid, SIGSTOP), 0);
  EXPECT_EQ(service().copyAttributeValue(demo.element, ax::title).error, AXError::cannotComplete);
  // Every further call on it fails at once for a while instead of waiting for
  // the time-out again; a whole walk gives the placeholder root.
  for (const auto& [id, element] : elements) {
    EXPECT_EQ(service().copyAttributeValue(element, ax::role).error, AXError::cannotComplete) << id;
  }
  AXElementMap during;
  EXPECT_EQ(walk(demo, during).role, "AXUnknown");
  // Other applications are served meanwhile.
  EXPECT_EQ(platform::readString(service(), mainDemo().element, ax::title), "Corvane Demo");
  ::kill(demo.pid, SIGCONT);
  VirtualDesktop::stop(demo.pid);
}

// Without any session bus the service reports itself untrusted and every call
// fails, without blocking. The library keeps its connection per process, so
// this runs in a process of its own.
TEST(AtspiAccessibilityWithoutBus, IsNotTrustedAndFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus", 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        auto service = platform::x11::makeAtspiAccessibility({});
        AXElementRef app = service->applicationElement(::getpid());
        bool ok = !service->isProcessTrusted() && app != nullptr &&
                  service->copyAttributeValue(app, ax::role).error == AXError::notTrusted &&
                  service->copyActionNames(app).error == AXError::notTrusted &&
                  service->performAction(app, ax::pressAction) == AXError::notTrusted &&
                  service->windowNumber(app) == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
