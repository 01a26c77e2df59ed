#pragma once

// The panel as a GTK window, opened from a tray item whose icon follows the
// permission state; without a tray host the window opens on its own. Also
// the accept question as a GTK dialog. Everything here runs on the GTK main
// thread (gtk_init done), except GtkAcceptDialog::showAcceptAlert, which any
// thread may call.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneAgent/AppState.h"
#include "platform/Dialog.h"

typedef struct _GtkWidget GtkWidget;

namespace corvane {

// What the panel's controls do.
struct PanelActions {
  std::function<void(std::string mode)> onConnectionModeChange;
  std::function<void(std::string clientId)> onRevokeTrust;
  std::function<void()> onFixAccessibility;
  std::function<void()> onFixScreenRecording;
  std::function<void()> onQuit;
};

// The themed icon of the tray item for the permission state.
std::string trayIconName(const PermissionState& permissions);

class GtkPanel {
 public:
  struct Options {
    // Whether to offer a tray item at all; without a tray host the window
    // opens at once either way.
    bool useTray = true;
  };

  GtkPanel(PanelActions actions, Options options);
  explicit GtkPanel(PanelActions actions) : GtkPanel(std::move(actions), Options{}) {}
  ~GtkPanel();
  GtkPanel(const GtkPanel&) = delete;
  GtkPanel& operator=(const GtkPanel&) = delete;

  // Rebuilds the panel's content (and the tray icon) from the state.
  void update(const AppState& state);
  // Shows the window and brings it to the front.
  void present();

  // Whether a tray host took the tray item.
  bool hasTrayHost() const;
  GtkWidget* window() const;
  // Every text a user can read in the window (labels and buttons), top to
  // bottom.
  std::vector<std::string> visibleTexts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks "Accept", "Deny" or "Accept & Trust" in a dialog on the GTK main
// thread, reached through the main queue. Closing the dialog is "Deny".
class GtkAcceptDialog : public platform::DialogService {
 public:
  explicit GtkAcceptDialog(MainQueue& mainQueue) : mainQueue_(mainQueue) {}
  void showAcceptAlert(platform::AcceptAlert alert, std::function<void(platform::AlertAnswer)> onAnswer) override;

 private:
  MainQueue& mainQueue_;
};

// Asks the session bus to enable the accessibility bus (the desktop's
// equivalent of granting accessibility access). False when that failed.
bool enableAccessibilityBus();

}  // namespace corvane
