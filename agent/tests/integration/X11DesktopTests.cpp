// The corvane-agent program on a real X desktop: a private Xvfb with a window
// manager and the accessibility bus, the GTK demo application, and a phone
// that joins over wss as a trusted device and operates the demo through the
// agent. What the phone sees is checked against the X server itself.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../SuiteSetUp.h"
#include "../VirtualDesktop.h"
#include "AgentProcess.h"
#include "platform/Platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::eventually;
using testing_support::findNode;
using testing_support::ImageFrame;
using testing_support::Phone;
using testing_support::VirtualDesktop;

constexpr const char* kPhoneId = "x11-phone";
constexpr const char* kDemoTitle = "Corvane Demo";

// ---- the X server, asked through its command-line clients ---------------------------

struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XGeometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XGeometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The window's geometry in root coordinates; absent when it cannot be read.
std::optional<XGeometry> xGeometry(std::int64_t window) {
  const std::string text = VirtualDesktop::output({"xwininfo", "-id", std::to_string(window)});
  auto field = [&](const std::string& name) -> std::optional<int> {
    const std::size_t at = text.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + name.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto width = field("Width:"), height = field("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return XGeometry{*x, *y, *width, *height};
}

// The window the window manager calls active.
std::int64_t activeWindow() {
  const std::string text = VirtualDesktop::output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  const std::size_t at = text.find("window id # ");
  return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + 12, nullptr, 16);
}

bool enableAccessibilityBus() {
  return VirtualDesktop::output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                 "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                 "string:IsEnabled", "variant:boolean:true"})
             .find("method return") != std::string::npos;
}

// ---- images -------------------------------------------------------------------------

struct RGBImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // RGB

  static std::optional<RGBImage> decode(const std::string& jpeg) {
    tjhandle decoder = tjInitDecompress();
    RGBImage image;
    int subsampling = 0, colorspace = 0;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    bool ok = tjDecompressHeader3(decoder, data, jpeg.size(), &image.width, &image.height, &subsampling,
                                  &colorspace) == 0;
    if (ok) {
      image.pixels.resize(std::size_t(image.width) * image.height * 3);
      ok = tjDecompress2(decoder, data, jpeg.size(), image.pixels.data(), image.width, 0, image.height, TJPF_RGB,
                         0) == 0;
    }
    tjDestroy(decoder);
    return ok ? std::optional(std::move(image)) : std::nullopt;
  }

  // The largest difference of one colour channel between the two images
  // within the rectangle (clipped to both images).
  static int difference(const RGBImage& a, const RGBImage& b, const AXFrame& area) {
    const int x0 = std::max(0, int(area.x)), y0 = std::max(0, int(area.y));
    const int x1 = std::min({a.width, b.width, int(area.x + area.width)});
    const int y1 = std::min({a.height, b.height, int(area.y + area.height)});
    int most = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int pa = a.pixels[(std::size_t(y) * a.width + x) * 3 + c];
          const int pb = b.pixels[(std::size_t(y) * b.width + x) * 3 + c];
          most = std::max(most, std::abs(pa - pb));
        }
      }
    }
    return most;
  }
};

// ---- the phone's view of a window's tree ----------------------------------------------

// Applies snapshots and deltas the way a client does, so the test sees the
// tree the phone would show.
class ClientTree {
 public:
  // Folds in the messages that arrived since the last call.
  void update(const Phone& phone, std::int64_t window) {
    for (; seen_ < phone.messages.size(); ++seen_) {
      const ServerMessage& message = phone.messages[seen_];
      if (auto* snapshot = std::get_if<ServerMessage::AXTreeSnapshot>(&message.kind)) {
        if (snapshot->windowID == window) tree_ = snapshot->tree;
      } else if (auto* delta = std::get_if<ServerMessage::AXTreeDelta>(&message.kind)) {
        if (delta->windowID != window || !tree_) continue;
        for (const AXDeltaChange& change : delta->changes) apply(change);
      }
    }
  }

  const std::optional<AXNode>& tree() const { return tree_; }

  const AXNode* find(const std::function<bool(const AXNode&)>& match) const {
    return tree_ ? findNode(*tree_, match) : nullptr;
  }

 private:
  AXNode* byId(AXNode& node, const std::string& id) {
    if (node.id == id) return &node;
    for (AXNode& child : node.children) {
      if (AXNode* found = byId(child, id)) return found;
    }
    return nullptr;
  }

  bool remove(AXNode& node, const std::string& id) {
    for (auto it = node.children.begin(); it != node.children.end(); ++it) {
      if (it->id == id) {
        node.children.erase(it);
        return true;
      }
      if (remove(*it, id)) return true;
    }
    return false;
  }

  void apply(const AXDeltaChange& change) {
    if (auto* update = std::get_if<AXDeltaChange::Update>(&change.kind)) {
      AXNode* node = byId(*tree_, update->id);
      if (!node) return ADD_FAILURE() << "update of unknown element " << update->id;
      for (const auto& [field, value] : update->fields) {
        if (field == "value") {
          node->value = value;
        } else if (field == "title" && value.isString()) {
          node->title = std::get<std::string>(value.payload);
        } else if (field == "description" && value.isString()) {
          node->description = std::get<std::string>(value.payload);
        } else if (field == "enabled" && value.isBool()) {
          node->enabled = std::get<bool>(value.payload);
        } else if (field == "focused" && value.isBool()) {
          node->focused = std::get<bool>(value.payload);
        } else if (field == "frame" && value.isString()) {
          char comma;
          std::istringstream in(std::get<std::string>(value.payload));
          in >> node->frame.x >> comma >> node->frame.y >> comma >> node->frame.width >> comma >> node->frame.height;
        }
      }
    } else if (auto* add = std::get_if<AXDeltaChange::Add>(&change.kind)) {
      AXNode* parent = byId(*tree_, add->parentId);
      if (!parent) return ADD_FAILURE() << "addition under unknown element " << add->parentId;
      auto at = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(add->insertionIndex, 0)),
                                      parent->children.size());
      parent->children.insert(parent->children.begin() + std::ptrdiff_t(at), add->node);
    } else if (auto* removal = std::get_if<AXDeltaChange::Remove>(&change.kind)) {
      remove(*tree_, removal->id);
    }
  }

  std::optional<AXNode> tree_;
  std::size_t seen_ = 0;
};

std::vector<std::pair<std::string, std::string>> idsAndRoles(const AXNode& tree) {
  std::vector<std::pair<std::string, std::string>> out;
  std::function<void(const AXNode&)> walk = [&](const AXNode& node) {
    out.emplace_back(node.id, node.role);
    for (const AXNode& child : node.children) walk(child);
  };
  walk(tree);
  return out;
}

auto titled(std::string role, std::string title) {
  return [role, title](const AXNode& n) { return n.role == role && n.title == title; };
}
auto withRole(std::string role) {
  return [role](const AXNode& n) { return n.role == role; };
}
auto countLabel() {
  return [](const AXNode& n) {
    return n.role == "AXStaticText" && n.value && n.value->isString() &&
           std::get<std::string>(n.value->payload).starts_with("Count: ");
  };
}

// ---- the fixture: desktop and demo for the suite; an agent and a phone that
// joined for each test ------------------------------------------------------------------

class X11DesktopTest : public ::testing::Test {
 protected:
  // The accessibility library keeps one connection per process, to the bus
  // of the first desktop it saw: the suite shares one desktop.
  static void SetUpTestSuite() {
    suite_.run([] {
      desktop_ = new VirtualDesktop();
      if (!enableAccessibilityBus()) throw std::runtime_error("cannot switch the accessibility bus on");
      demoPID_ = desktop_->launch({CORVANE_DEMO_BINARY}, {"GSETTINGS_BACKEND=memory"});
      // The demo is up once its window is listed and its frame is on the
      // accessibility bus; only then does the agent find its tree when a
      // phone joins.
      platform::Platform local = platform::makePlatform("x11", {{"corvane-x11-desktop-tests"}});
      const bool up = eventually(
          [&] {
            auto list = local.windowServer->copyWindowList();
            if (!list) return false;
            for (const auto& w : *list) {
              if (w.ownerPID == demoPID_ && w.name == std::optional<std::string>(kDemoTitle)) {
                demoWindow_ = *w.number;
                return platform::findWindowElement(*local.accessibility, demoPID_,
                                                   std::uint32_t(demoWindow_)) != nullptr;
              }
            }
            return false;
          },
          90s);
      if (!up) throw std::runtime_error("the demo never appeared on the accessibility bus");
    });
  }

  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(suite_.ready()) << suite_.error();
    AgentProcess::Options options;
    options.platform = "x11";
    options.arguments = {"--ui", "terminal"};
    options.environment = {"DISPLAY=" + desktop_->display(),
                           std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")};
    options.trustedDevices = {{kPhoneId, "X11 Phone"}};
    agent_ = std::make_unique<AgentProcess>(options);
    ASSERT_TRUE(eventually([&] { return agent_->started(); }, 90s)) << agent_->log();

    // A trusted device gets in whatever PIN it sends.
    phone_.open(agent_->port());
    phone_.send({ClientMessage::ConnectionRequest{kPhoneId, "X11 Phone", "0000"}});
    ASSERT_TRUE(phone_.readUntil(
        [&] {
          tree_.update(phone_, demoWindow_);
          return demoEntry() && tree_.tree() && latestFrame();
        },
        90s))
        << agent_->log();
    auto responses = phone_.all<ServerMessage::ConnectionResponse>();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0], (ServerMessage::ConnectionResponse{kPhoneId, true, true}));
  }

  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->terminate(5000ms), 0) << agent_->log();
    }
  }

  // The demo's entry in the latest window list.
  std::optional<WindowInfo> demoEntry() const {
    auto lists = phone_.all<ServerMessage::WindowList>();
    if (lists.empty()) return std::nullopt;
    for (const WindowInfo& w : lists.back().windows) {
      if (w.windowId == demoWindow_) return w;
    }
    return std::nullopt;
  }

  // The newest frame of the demo window and how many there were.
  std::optional<ImageFrame> latestFrame(std::size_t* count = nullptr) const {
    std::optional<ImageFrame> latest;
    std::size_t n = 0;
    for (const std::string& bytes : phone_.frames) {
      auto frame = ImageFrame::parse(bytes);
      if (frame && frame->windowID == std::uint32_t(demoWindow_)) {
        latest = std::move(frame);
        ++n;
      }
    }
    if (count) *count = n;
    return latest;
  }

  // Reads until the phone's tree of the demo satisfies `done`.
  bool treeUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return phone_.readUntil(
        [&] {
          tree_.update(phone_, demoWindow_);
          return done();
        },
        limit);
  }

  std::string shownCount() const {
    const AXNode* count = tree_.find(countLabel());
    return count ? std::get<std::string>(count->value->payload) : "";
  }

  std::string entryText() const {
    const AXNode* entry = tree_.find(withRole("AXTextField"));
    return entry && entry->value && entry->value->isString() ? std::get<std::string>(entry->value->payload) : "";
  }

  // The centre of an element in pixels of the window's image. Tree frames are
  // relative to the window, in points; the image has frame.width pixels for
  // the listed width in points.
  std::pair<double, double> imagePoint(const AXNode& node) const {
    const double scale = double(latestFrame()->width) / demoEntry()->frame.width;
    return {(node.frame.x + node.frame.width / 2) * scale, (node.frame.y + node.frame.height / 2) * scale};
  }

  static inline testing_support::SuiteSetUp suite_;
  static inline VirtualDesktop* desktop_ = nullptr;
  static inline pid_t demoPID_ = 0;
  static inline std::int64_t demoWindow_ = 0;
  std::unique_ptr<AgentProcess> agent_;
  Phone phone_;
  ClientTree tree_;
};

TEST_F(X11DesktopTest, TheDemoIsListedStreamedAndDescribedWithStableIds) {
  // Listed with its owner (the WM_CLASS class) and an icon the agent serves.
  const WindowInfo entry = *demoEntry();
  EXPECT_EQ(entry.title, kDemoTitle);
  const std::string wmClass = VirtualDesktop::output({"xprop", "-id", std::to_string(demoWindow_), "WM_CLASS"});
  EXPECT_FALSE(entry.app.empty());
  EXPECT_NE(wmClass.find(", \"" + entry.app + "\""), std::string::npos) << wmClass << " / " << entry.app;
  ASSERT_TRUE(entry.iconUrl);
  EXPECT_EQ(phone_.get(agent_->port(), *entry.iconUrl).substr(0, 8), "\x89PNG\r\n\x1a\n") << *entry.iconUrl;
  const auto geometry = xGeometry(demoWindow_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(entry.frame.width, geometry->width);
  EXPECT_EQ(entry.frame.height, geometry->height);

  // Its frames are JPEG images of the window's real size.
  const ImageFrame frame = *latestFrame();
  auto image = RGBImage::decode(frame.jpeg);
  ASSERT_TRUE(image) << "the frame is no JPEG";
  EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(int(frame.width), int(frame.height)));
  EXPECT_EQ(std::make_pair(int(frame.width), int(frame.height)), std::make_pair(geometry->width, geometry->height));

  // The tree has the demo's widgets with their roles.
  const AXNode& tree = *tree_.tree();
  EXPECT_EQ(tree.role, "AXWindow");
  EXPECT_EQ(tree.title, kDemoTitle);
  EXPECT_TRUE(tree_.find(titled("AXButton", "Increment")));
  EXPECT_TRUE(tree_.find(titled("AXButton", "Clear")));
  EXPECT_TRUE(tree_.find(titled("AXCheckBox", "Option")));
  EXPECT_TRUE(tree_.find(titled("AXTextField", "Text")));
  EXPECT_TRUE(tree_.find(titled("AXTextArea", "Notes")));
  EXPECT_TRUE(shownCount().starts_with("Count: "));
  const AXNode* increment = tree_.find(titled("AXButton", "Increment"));
  ASSERT_TRUE(increment);
  EXPECT_NE(std::find(increment->actions.begin(), increment->actions.end(), "AXPress"), increment->actions.end());

  // A second phone gets a fresh snapshot of the same window: the same
  // elements under the same ids.
  Phone second;
  second.open(agent_->port());
  second.send({ClientMessage::ConnectionRequest{kPhoneId, "X11 Phone", "0000"}});
  ClientTree again;
  ASSERT_TRUE(second.readUntil([&] {
    again.update(second, demoWindow_);
    return again.tree().has_value();
  })) << agent_->log();
  EXPECT_EQ(idsAndRoles(*again.tree()), idsAndRoles(tree));
}

TEST_F(X11DesktopTest, PressesClicksTextAndKeysReachTheDemo) {
  // Other tests share the demo: start from a cleared one.
  const AXNode* clear = tree_.find(titled("AXButton", "Clear"));
  ASSERT_TRUE(clear);
  phone_.send({ClientMessage::InputAction{"AXPress", clear->id, demoWindow_}});
  ASSERT_TRUE(treeUntil([&] { return shownCount() == "Count: 0" && entryText().empty(); })) << shownCount();

  const AXNode* increment = tree_.find(titled("AXButton", "Increment"));
  const AXNode* count = tree_.find(countLabel());
  ASSERT_TRUE(increment && count);
  const std::string incrementId = increment->id;
  const AXFrame countArea = count->frame;  // window-relative, scale 1
  const auto [clickX, clickY] = imagePoint(*increment);

  // The accessibility press: the label changes in the tree and in the pixels.
  std::size_t framesBefore = 0;
  const auto before = RGBImage::decode(latestFrame(&framesBefore)->jpeg);
  ASSERT_TRUE(before);
  phone_.send({ClientMessage::InputAction{"AXPress", incrementId, demoWindow_}});
  EXPECT_TRUE(treeUntil([&] { return shownCount() == "Count: 1"; })) << shownCount() << "\n" << agent_->log();
  EXPECT_TRUE(phone_.readUntil([&] {
    std::size_t n = 0;
    auto latest = latestFrame(&n);
    if (n == framesBefore) return false;
    auto now = RGBImage::decode(latest->jpeg);
    return now && RGBImage::difference(*before, *now, countArea) > 64;
  })) << "no frame shows the new count";

  // A tap on the button in image pixels.
  phone_.send({ClientMessage::Click{demoWindow_, clickX, clickY}});
  EXPECT_TRUE(treeUntil([&] { return shownCount() == "Count: 2"; })) << shownCount();

  // A tap into the text entry gives it the keyboard; text of any script and
  // a Backspace (key code 51) then arrive there.
  const AXNode* field = tree_.find(withRole("AXTextField"));
  ASSERT_TRUE(field);
  const auto [fieldX, fieldY] = imagePoint(*field);
  phone_.send({ClientMessage::Click{demoWindow_, fieldX, fieldY}});
  EXPECT_TRUE(treeUntil([&] {
    const AXNode* now = tree_.find(withRole("AXTextField"));
    return now && now->focused;
  })) << "the entry never got the focus";
  phone_.send({ClientMessage::TypeText{"héllo 日本"}});
  EXPECT_TRUE(treeUntil([&] { return entryText() == "héllo 日本"; })) << entryText();
  phone_.send({ClientMessage::Keystroke{51, {}}});
  EXPECT_TRUE(treeUntil([&] { return entryText() == "héllo 日"; })) << entryText();
  // Shift+Home selects to the start; typing replaces the selection.
  phone_.send({ClientMessage::Keystroke{115, {"shift"}}});
  phone_.send({ClientMessage::TypeText{"x"}});
  EXPECT_TRUE(treeUntil([&] { return entryText() == "x"; })) << entryText();
}

TEST_F(X11DesktopTest, FocusPhoneFrameAndRestoreMoveTheRealWindow) {
  // A second window in front of the demo; focusing the demo brings it back.
  const pid_t other = desktop_->launch({CORVANE_DEMO_BINARY, "--title", "Corvane Other"}, {"GSETTINGS_BACKEND=memory"});
  std::int64_t otherWindow = 0;
  ASSERT_TRUE(phone_.readUntil([&] {
    for (const auto& list : phone_.all<ServerMessage::WindowList>()) {
      for (const WindowInfo& w : list.windows) {
        if (w.title == "Corvane Other") otherWindow = w.windowId;
      }
    }
    return otherWindow != 0;
  }, 60s)) << "the second window is never listed";
  ASSERT_TRUE(eventually([&] { return activeWindow() == otherWindow; }, 30s));
  phone_.send({ClientMessage::WindowFocus{demoWindow_}});
  EXPECT_TRUE(eventually([&] { return activeWindow() == demoWindow_; }, 30s)) << activeWindow();

  // The phone-sized frame, centred on the 1600 x 1000 screen, announced in
  // the list; then the old geometry again.
  const XGeometry original = *xGeometry(demoWindow_);
  phone_.send({ClientMessage::WindowResize{demoWindow_}});
  EXPECT_TRUE(eventually([&] { return xGeometry(demoWindow_) == XGeometry{585, 34, 430, 932}; }, 30s))
      << *xGeometry(demoWindow_);
  EXPECT_TRUE(phone_.readUntil([&] { return demoEntry() && demoEntry()->isMobileMode; }))
      << "the list never shows the phone mode";

  phone_.send({ClientMessage::WindowRestore{demoWindow_}});
  EXPECT_TRUE(eventually([&] { return xGeometry(demoWindow_) == original; }, 30s))
      << *xGeometry(demoWindow_) << " instead of " << original;
  EXPECT_TRUE(phone_.readUntil([&] { return demoEntry() && !demoEntry()->isMobileMode; }));
  VirtualDesktop::stop(other);
}

}  // namespace
}  // namespace corvane
