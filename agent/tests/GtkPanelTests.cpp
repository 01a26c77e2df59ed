#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "CorvaneAgent/GtkPanel.h"
#include "SuiteSetUp.h"
#include "VirtualDesktop.h"

namespace corvane {
namespace {

using testing_support::VirtualDesktop;

class GtkPanelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.run([] {
      desktop_ = new VirtualDesktop();
      if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("the toolkit cannot open the display");
    });
  }
  void SetUp() override { ASSERT_TRUE(suite_.ready()) << suite_.error(); }
  static void TearDownTestSuite() {
    // The toolkit lets go of the display before the server goes away.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete desktop_;
    desktop_ = nullptr;
  }

  static void spin(int milliseconds) {
    gint64 until = g_get_monotonic_time() + milliseconds * 1000;
    while (g_get_monotonic_time() < until) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      g_usleep(2000);
    }
  }

  static bool waitMapped(GtkWidget* window) {
    for (int i = 0; i < 250 && !gtk_widget_get_mapped(window); ++i) spin(20);
    return gtk_widget_get_mapped(window);
  }

  // Clicks the first button labelled `text` that comes after the label
  // `after` (anywhere when empty).
  static bool click(GtkWidget* root, const std::string& text, const std::string& after = "") {
    bool seen = after.empty();
    GtkWidget* found = nullptr;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
      if (found || !gtk_widget_get_visible(widget)) return;
      if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        if (seen && label && text == label) found = widget;
        return;
      }
      if (GTK_IS_LABEL(widget) && after == gtk_label_get_text(GTK_LABEL(widget))) seen = true;
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it; it = it->next) walk(GTK_WIDGET(it->data));
        g_list_free(children);
      }
    };
    walk(root);
    if (found) gtk_button_clicked(GTK_BUTTON(found));
    return found != nullptr;
  }

  static std::vector<bool> segmentStates(GtkWidget* root) {
    std::vector<bool> states;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
      if (GTK_IS_TOGGLE_BUTTON(widget)) {
        states.push_back(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)));
        return;
      }
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it; it = it->next) walk(GTK_WIDGET(it->data));
        g_list_free(children);
      }
    };
    walk(root);
    return states;
  }

  static AppState sampleState() {
    AppState state;
    state.deviceId = "123456";
    state.sessionPin = "4711";
    state.lanIP = "192.168.1.20";
    state.tailscaleIP = "100.64.0.5";
    state.port = 8000;
    state.relayURL = "wss://10.0.0.7/agent";
    state.trustedDevices = {{"id-z", "Zed"}, {"id-a", "Anna"}};
    return state;
  }

  static inline testing_support::SuiteSetUp suite_;
  static VirtualDesktop* desktop_;
};

VirtualDesktop* GtkPanelTest::desktop_ = nullptr;

TEST_F(GtkPanelTest, ShowsEveryRowWithoutATrayHostAndRunsItsActions) {
  std::vector<std::string> calls;
  PanelActions actions;
  actions.onConnectionModeChange = [&](std::string mode) { calls.push_back("mode " + mode); };
  actions.onRevokeTrust = [&](std::string id) { calls.push_back("revoke " + id); };
  actions.onFixAccessibility = [&] { calls.push_back("fix accessibility"); };
  actions.onFixScreenRecording = [&] { calls.push_back("fix screen recording"); };
  actions.onQuit = [&] { calls.push_back("quit"); };
  GtkPanel panel(actions);
  AppState state = sampleState();
  panel.update(state);

  // No tray host on this desktop: the window opens by itself.
  EXPECT_FALSE(panel.hasTrayHost());
  ASSERT_TRUE(waitMapped(panel.window()));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(panel.window())), "Corvane");

  const std::vector<std::string> expected = {
      "Corvane", "Permissions", "Accessibility", "Fix", "Screen Recording", "Fix", "Connection", "LAN:",
      "https://192.168.1.20:8000", "Tailscale:", "https://100.64.0.5:8000", "Device ID:", "123456", "PIN:", "4711",
      "Scan with your iPhone camera", "No client", "Connection Mode", "Direct (LAN)", "Relay", "Both",
      "Trusted Devices", "Anna", "Revoke", "Zed", "Revoke", "Quit"};
  std::vector<std::string> texts = panel.visibleTexts();
  // Symbols (status marks, dots) sit between the texts; compare the rest.
  std::erase_if(texts, [](const std::string& t) { return static_cast<unsigned char>(t[0]) >= 0x80; });
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(segmentStates(panel.window()), (std::vector<bool>{true, false, false}));

  if (const char* shots = std::getenv("CORVANE_SHOTS")) {
    spin(300);
    GdkWindow* window = gtk_widget_get_window(panel.window());
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    ASSERT_NE(shot, nullptr);
    gdk_pixbuf_save(shot, (std::string(shots) + "/panel.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }

  ASSERT_TRUE(click(panel.window(), "Relay"));
  ASSERT_TRUE(click(panel.window(), "Revoke", "Zed"));
  ASSERT_TRUE(click(panel.window(), "Fix", "Screen Recording"));
  ASSERT_TRUE(click(panel.window(), "Fix"));
  ASSERT_TRUE(click(panel.window(), "Quit"));
  EXPECT_EQ(calls, (std::vector<std::string>{"mode relay", "revoke id-z", "fix screen recording",
                                             "fix accessibility", "quit"}));
}

TEST_F(GtkPanelTest, RowsFollowTheState) {
  GtkPanel panel(PanelActions{});
  AppState state = sampleState();
  state.permissions = {true, true};
  state.lanIP.reset();
  state.tailscaleIP.reset();
  state.trustedDevices.clear();
  state.isClientConnected = true;
  state.connectionMode = "both";
  state.isRelayConnected = true;
  panel.update(state);
  std::vector<std::string> texts = panel.visibleTexts();
  auto has = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  EXPECT_FALSE(has("Fix"));
  EXPECT_FALSE(has("LAN:"));
  EXPECT_FALSE(has("Trusted Devices"));
  EXPECT_TRUE(has("Client connected"));
  EXPECT_TRUE(has("Relay connected"));
  EXPECT_TRUE(has("https://10.0.0.7/agent"));
  EXPECT_EQ(segmentStates(panel.window()), (std::vector<bool>{false, false, true}));

  // A mode that is none of the three selects no segment but shows the relay.
  state.connectionMode = "mesh";
  state.isRelayConnected = false;
  panel.update(state);
  texts = panel.visibleTexts();
  EXPECT_TRUE(has("Relay connecting..."));
  EXPECT_EQ(segmentStates(panel.window()), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(trayIconName(state.permissions), "emblem-ok-symbolic");
  EXPECT_EQ(trayIconName({false, true}), "dialog-warning-symbolic");
}

TEST_F(GtkPanelTest, TheAcceptQuestionIsADialogAndClosingItDenies) {
  MainQueue queue;
  GtkAcceptDialog dialogs(queue);
  std::vector<platform::AlertAnswer> answers;
  auto openDialog = [&]() -> GtkDialog* {
    dialogs.showAcceptAlert({"Connection Request", "Phone %s wants to connect"},
                            [&](platform::AlertAnswer answer) { answers.push_back(answer); });
    EXPECT_TRUE(queue.runPending());
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_DIALOG(it->data);
    }
    g_list_free(windows);
    return found;
  };

  GtkDialog* first = openDialog();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitMapped(GTK_WIDGET(first)));
  ASSERT_TRUE(click(GTK_WIDGET(first), "Accept & Trust"));
  GtkDialog* second = openDialog();
  ASSERT_NE(second, nullptr);
  gtk_widget_destroy(GTK_WIDGET(second));
  spin(50);
  EXPECT_EQ(answers, (std::vector<platform::AlertAnswer>{platform::AlertAnswer::acceptAndTrust,
                                                         platform::AlertAnswer::deny}));
}

}  // namespace
}  // namespace corvane
