#include "CorvaneAgent/GtkPanel.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "CorvaneAgent/MenuBarView.h"
#include "CorvaneAgent/QRCode.h"

namespace corvane {
namespace {

constexpr int kPanelWidth = 320;
constexpr int kQRSide = 120;
constexpr const char* kGreen = "#2e9d46";
constexpr const char* kRed = "#d32f2f";
constexpr const char* kGrey = "#9e9e9e";
constexpr const char* kOrange = "#f57c00";

std::string escaped(const std::string& text) {
  gchar* markup = g_markup_escape_text(text.c_str(), -1);
  std::string out = markup;
  g_free(markup);
  return out;
}

GtkWidget* label(const std::string& text) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  return widget;
}

GtkWidget* markupLabel(const std::string& markup) {
  GtkWidget* widget = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(widget), markup.c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  return widget;
}

GtkWidget* heading(const std::string& text) { return markupLabel("<b>" + escaped(text) + "</b>"); }

// A value the user may want to copy.
GtkWidget* selectable(const std::string& markup) {
  GtkWidget* widget = markupLabel(markup);
  gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
  gtk_widget_set_can_focus(widget, FALSE);
  return widget;
}

GtkWidget* dot(const char* colour) {
  return markupLabel(std::string("<span foreground=\"") + colour + "\" size=\"small\">\u25CF</span>");
}

GtkWidget* row() { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6); }

GtkWidget* section() { return gtk_box_new(GTK_ORIENTATION_VERTICAL, 6); }

void add(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0); }

void addTrailing(GtkWidget* box, GtkWidget* child) { gtk_box_pack_end(GTK_BOX(box), child, FALSE, FALSE, 0); }

GtkWidget* smallButton(const std::string& text, const char* styleClass) {
  GtkWidget* button = gtk_button_new_with_label(text.c_str());
  if (styleClass) gtk_style_context_add_class(gtk_widget_get_style_context(button), styleClass);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

// Runs a std::function held by a widget when the widget's signal fires.
void connectAction(GtkWidget* widget, const char* signal, std::function<void()> action) {
  auto* held = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

// The QR code as an image: integer pixels per module (every module the same
// sharp square), fitted into the panel's square and centred there.
GtkWidget* qrImage(const QRCode& code) {
  constexpr int quiet = 2;
  const int modules = code.size + 2 * quiet;
  const int scale = std::max(1, kQRSide / modules);
  const int side = modules * scale;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool dark = code.dark(x / scale - quiet, y / scale - quiet);
      guchar* p = pixels + y * stride + x * 3;
      p[0] = p[1] = p[2] = dark ? 0 : 255;
    }
  }
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_widget_set_size_request(image, kQRSide, kQRSide);
  gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
  return image;
}

void collectTexts(GtkWidget* widget, std::vector<std::string>& out) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text && *text) out.emplace_back(text);
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it; it = it->next) collectTexts(GTK_WIDGET(it->data), out);
    g_list_free(children);
  }
}

// One method call on the session bus; the reply (to unref), or null when
// there is no bus or the call failed.
GVariant* callSessionBus(const char* name, const char* path, const char* interface, const char* method,
                         GVariant* parameters, const GVariantType* replyType, int timeoutMs) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, replyType,
                                                G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// Whether something on the session bus shows tray items.
bool trayHostPresent() {
  GVariant* reply = callSessionBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                   G_VARIANT_TYPE("(b)"), 1000);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::string trayIconName(const PermissionState& permissions) {
  return menuBarIconName(permissions) == "circle.fill" ? "emblem-ok-symbolic" : "dialog-warning-symbolic";
}

struct GtkPanel::Impl {
  PanelActions actions;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;
  AppIndicator* indicator = nullptr;
  bool trayHost = false;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (window) gtk_widget_destroy(window);
  }

  void build(const PanelModel& model);
  void buildTray(const Options& options);
};

void GtkPanel::Impl::buildTray(const Options& options) {
  trayHost = options.useTray && trayHostPresent();
  if (!trayHost) return;
  indicator = app_indicator_new("corvane-agent", trayIconName({}).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Corvane");
  connectAction(open, "activate", [this] {
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  });
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  connectAction(quit, "activate", [this] {
    if (actions.onQuit) actions.onQuit();
  });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_title(indicator, "Corvane");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkPanel::Impl::build(const PanelModel& model) {
  GList* old = gtk_container_get_children(GTK_CONTAINER(content));
  for (GList* it = old; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
  g_list_free(old);

  add(content, markupLabel("<span size=\"large\"><b>Corvane</b></span>"));
  add(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

  // Permissions
  GtkWidget* permissions = section();
  add(permissions, heading("Permissions"));
  auto permissionRow = [&](bool granted, const std::string& name, std::function<void()> fix) {
    GtkWidget* line = row();
    add(line, markupLabel(granted ? std::string("<span foreground=\"") + kGreen + "\">\u2714</span>"
                                  : std::string("<span foreground=\"") + kRed + "\">\u2716</span>"));
    add(line, label(name));
    if (!granted) {
      GtkWidget* button = smallButton("Fix", nullptr);
      connectAction(button, "clicked", std::move(fix));
      addTrailing(line, button);
    }
    add(permissions, line);
  };
  permissionRow(model.permissions.accessibilityGranted, "Accessibility", [this] {
    if (actions.onFixAccessibility) actions.onFixAccessibility();
  });
  permissionRow(model.permissions.screenRecordingGranted, "Screen Recording", [this] {
    if (actions.onFixScreenRecording) actions.onFixScreenRecording();
  });
  add(content, permissions);
  add(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

  // Connection
  GtkWidget* connection = section();
  add(connection, heading("Connection"));
  auto infoRow = [&](const std::string& name, const std::string& value) {
    GtkWidget* line = row();
    add(line, label(name + ":"));
    add(line, selectable("<span font_family=\"monospace\" size=\"small\">" + escaped(value) + "</span>"));
    add(connection, line);
  };
  if (model.lanURL) infoRow("LAN", *model.lanURL);
  if (model.tailscaleURL) infoRow("Tailscale", *model.tailscaleURL);
  GtkWidget* device = row();
  add(device, label("Device ID:"));
  add(device, selectable("<span font_family=\"monospace\">" + escaped(model.deviceId) + "</span>"));
  add(connection, device);
  GtkWidget* pin = row();
  add(pin, label("PIN:"));
  add(pin, selectable("<span font_family=\"monospace\" size=\"x-large\" weight=\"bold\" foreground=\"#1a73e8\">" +
                      escaped(model.sessionPin) + "</span>"));
  add(connection, pin);
  if (std::optional<QRCode> code = makeQRCode(model.connectURL)) {
    if (GtkWidget* image = qrImage(*code)) {
      add(connection, image);
      GtkWidget* caption = markupLabel("<span size=\"small\" foreground=\"#6b6b6b\">Scan with your iPhone camera</span>");
      gtk_label_set_xalign(GTK_LABEL(caption), 0.5);
      add(connection, caption);
    }
  }
  GtkWidget* client = row();
  add(client, dot(model.clientConnected ? kGreen : kGrey));
  add(client, markupLabel(std::string("<span size=\"small\" foreground=\"#6b6b6b\">") +
                          (model.clientConnected ? "Client connected" : "No client") + "</span>"));
  add(connection, client);
  add(content, connection);
  add(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

  // Connection mode: three linked toggles, the current mode's pressed.
  GtkWidget* mode = section();
  add(mode, heading("Connection Mode"));
  GtkWidget* segments = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(segments), "linked");
  for (const auto& [value, text] : connectionModeSegments()) {
    GtkWidget* segment = gtk_toggle_button_new_with_label(text.c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(segment), model.connectionMode == value);
    // Connected after the state is set, so only the user's choice reports.
    connectAction(segment, "clicked", [this, chosen = value] {
      if (actions.onConnectionModeChange) actions.onConnectionModeChange(chosen);
    });
    gtk_box_pack_start(GTK_BOX(segments), segment, TRUE, TRUE, 0);
  }
  add(mode, segments);
  if (model.showsRelay) {
    GtkWidget* relay = row();
    add(relay, dot(model.relayConnected ? kGreen : kOrange));
    add(relay, markupLabel(std::string("<span size=\"small\" foreground=\"#6b6b6b\">") +
                           (model.relayConnected ? "Relay connected" : "Relay connecting...") + "</span>"));
    add(mode, relay);
    add(mode, selectable("<span font_family=\"monospace\" size=\"small\" foreground=\"#6b6b6b\">" +
                         escaped(model.relayDisplayURL) + "</span>"));
  }
  add(content, mode);

  // Trusted devices
  if (!model.trustedDevices.empty()) {
    add(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    GtkWidget* trusted = section();
    add(trusted, heading("Trusted Devices"));
    for (const auto& [id, name] : model.trustedDevices) {
      GtkWidget* line = row();
      add(line, markupLabel(std::string("<span foreground=\"") + kGreen + "\" size=\"small\">\u2714</span>"));
      add(line, markupLabel("<span size=\"small\">" + escaped(name) + "</span>"));
      GtkWidget* revoke = smallButton("Revoke", "destructive-action");
      connectAction(revoke, "clicked", [this, clientId = id] {
        if (actions.onRevokeTrust) actions.onRevokeTrust(clientId);
      });
      addTrailing(line, revoke);
      add(trusted, line);
    }
    add(content, trusted);
  }

  add(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  connectAction(quit, "clicked", [this] {
    if (actions.onQuit) actions.onQuit();
  });
  add(content, quit);
  gtk_widget_show_all(content);
}

GtkPanel::GtkPanel(PanelActions actions, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), "Corvane");
  gtk_window_set_resizable(GTK_WINDOW(impl_->window), FALSE);
  impl_->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(impl_->content), 16);
  gtk_widget_set_size_request(impl_->content, kPanelWidth, -1);
  gtk_container_add(GTK_CONTAINER(impl_->window), impl_->content);
  impl_->buildTray(options);
  // Closing hides the window while the tray item can bring it back;
  // without one the window is only minimised ("Quit" ends the agent).
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) {
                     if (static_cast<Impl*>(data)->trayHost) {
                       gtk_widget_hide(window);
                     } else {
                       gtk_window_iconify(GTK_WINDOW(window));
                     }
                     return TRUE;
                   }),
                   impl_.get());
  if (!impl_->trayHost) present();
}

GtkPanel::~GtkPanel() = default;

void GtkPanel::update(const AppState& state) {
  impl_->build(panelModel(state));
  if (impl_->indicator) app_indicator_set_icon_full(impl_->indicator, trayIconName(state.permissions).c_str(), "Corvane");
}

void GtkPanel::present() {
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

bool GtkPanel::hasTrayHost() const { return impl_->trayHost; }

GtkWidget* GtkPanel::window() const { return impl_->window; }

std::vector<std::string> GtkPanel::visibleTexts() const {
  std::vector<std::string> texts;
  collectTexts(impl_->window, texts);
  return texts;
}

void GtkAcceptDialog::showAcceptAlert(platform::AcceptAlert alert,
                                      std::function<void(platform::AlertAnswer)> onAnswer) {
  mainQueue_.post([alert = std::move(alert), onAnswer = std::move(onAnswer)]() mutable {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "%s", alert.messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Accept", 1, "Deny", 2, "Accept & Trust", 3, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 2);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* answer = new std::function<void(platform::AlertAnswer)>(std::move(onAnswer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* done = static_cast<std::function<void(platform::AlertAnswer)>*>(data);
          platform::AlertAnswer result = response == 1   ? platform::AlertAnswer::accept
                                         : response == 3 ? platform::AlertAnswer::acceptAndTrust
                                                         : platform::AlertAnswer::deny;
          if (*done) std::exchange(*done, nullptr)(result);
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        answer,
        +[](gpointer data, GClosure*) {
          // A dialog destroyed without an answer counts as "Deny".
          auto* done = static_cast<std::function<void(platform::AlertAnswer)>*>(data);
          if (*done) (*done)(platform::AlertAnswer::deny);
          delete done;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

bool enableAccessibilityBus() {
  GVariant* reply = callSessionBus("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                   g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                   nullptr, 2000);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace corvane
