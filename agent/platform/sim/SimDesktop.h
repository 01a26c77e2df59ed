#pragma once

// The simulated desktop: a small desktop that lives in memory and implements
// every platform service, so the agent runs and is tested without a display.
//
// Screen 1440 x 900 points at backing scale 2. Applications, front to back:
//   "Notes"   window 101: an editable text area ("AXTextArea", identifier
//             "notes.text", AXValue = its text) and a "Clear" button.
//   "Counter" window 102: a static text "Count: N" and an "Increment" button
//             (identifier "counter.increment") that adds one.
//   "Clock"   window 103: a running stopwatch "MM:SS.cc" that changes every
//             10 ms, and a "Reset" button.
// plus windows a window list must leave out: the menu bar (window 1, layer
// 25), a 40 x 40 badge (window 104) and a window of this process (window 105,
// owner "corvane-agent").
//
// Posted input acts like on a desktop: a left click raises the window under
// it and presses the button or focuses the text area it hits; typed text and
// key codes go to the focused text area of the frontmost window (51 deletes
// the last character, 36 is a line feed); a drag on a title bar moves the
// window; every event is recorded.
//
// All desktop state is behind one mutex. Capture streams run one thread each;
// dialog answers are delivered on the desktop's own user-interface thread.
// Create with SimDesktop::create().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace corvane::platform::sim {

inline constexpr std::uint32_t menuBarWindowID = 1;
inline constexpr std::uint32_t notesWindowID = 101;
inline constexpr std::uint32_t counterWindowID = 102;
inline constexpr std::uint32_t clockWindowID = 103;
inline constexpr std::uint32_t badgeWindowID = 104;
inline constexpr std::uint32_t agentWindowID = 105;

inline constexpr std::int64_t systemUIPID = 900;
inline constexpr std::int64_t notesPID = 1001;
inline constexpr std::int64_t counterPID = 1002;
inline constexpr std::int64_t clockPID = 1003;
inline constexpr std::int64_t badgePID = 1004;

// Transparent border around every window in captured buffers, in points.
inline constexpr double captureMarginPoints = 16;
inline constexpr double titleBarHeight = 24;

struct SimRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const SimRect&) const = default;
};

// One user-interface element inside a window, placed in window coordinates
// (points from the window's top-left corner).
struct SimWidget {
  enum class Kind { button, textArea, staticText };
  Kind kind = Kind::button;
  std::string role;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> description;
  SimRect rect;
  std::vector<std::string> actions;
};

struct SimOptions {
  std::vector<std::string> arguments;  // the command line, program name first
};

class SimDesktop final : public std::enable_shared_from_this<SimDesktop>,
                         public AccessibilityService,
                         public EventPoster,
                         public WindowServer,
                         public ApplicationRegistry,
                         public ScreenService,
                         public CaptureService,
                         public PermissionsService,
                         public DialogService,
                         public SystemService {
 public:
  static std::shared_ptr<SimDesktop> create(SimOptions options = {});
  ~SimDesktop() override;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Every service of this desktop.
  Platform platform();

  // ---- AccessibilityService
  bool isProcessTrusted() override;
  AXElementRef applicationElement(std::int64_t pid) override;
  AXAttributeResult copyAttributeValue(const AXElementRef& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElementRef& element, std::string_view attribute,
                            const AXAttributeValue& value) override;
  AXActionNamesResult copyActionNames(const AXElementRef& element) override;
  AXError performAction(const AXElementRef& element, std::string_view action) override;
  std::uint32_t windowNumber(const AXElementRef& element) override;

  // ---- EventPoster
  bool post(const InputEvent& event) override;

  // ---- WindowServer
  std::optional<std::vector<WindowDescription>> copyWindowList() override;

  // ---- ApplicationRegistry
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> applicationWithPID(std::int64_t pid) override;
  std::optional<IconImage> iconImage(std::int64_t pid) override;
  bool activate(std::int64_t pid) override;

  // ---- ScreenService
  std::optional<ScreenSize> mainScreenSize() override;
  double backingScaleFactor() override;

  // ---- CaptureService
  std::vector<ShareableWindow> shareableWindows() override;
  std::unique_ptr<CaptureStream> createStream(const ShareableWindow& window,
                                              const StreamConfiguration& configuration,
                                              const std::string& queueLabel,
                                              StreamCallbacks callbacks) override;

  // ---- PermissionsService
  bool accessibilityTrusted() override;
  bool screenCapturePreflight() override;
  bool requestScreenCaptureAccess() override;

  // ---- DialogService: answered from CORVANE_SIM_PROMPT_ANSWER ("accept",
  // "deny", "acceptAndTrust"; deny when unset or anything else).
  void showAcceptAlert(AcceptAlert alert, std::function<void(AlertAnswer)> onAnswer) override;

  // ---- SystemService
  std::int64_t processID() override;
  std::optional<std::string> environment(std::string_view name) override;
  std::vector<std::string> arguments() override;
  std::filesystem::path resourceDirectory() override;
  bool openURL(const std::string& url) override;

  // ---- inspection, for tests and the demo
  std::vector<InputEvent> postedEvents() const;
  std::vector<AcceptAlert> shownAlerts() const;
  std::vector<std::string> openedURLs() const;
  int screenCaptureRequests() const;
  std::string notesText() const;
  bool notesTextFocused() const;
  int count() const;
  std::optional<SimRect> windowFrame(std::uint32_t windowID) const;
  // The window as a capture stream would deliver it now; nullopt for an
  // unknown window.
  std::optional<PixelBuffer> renderWindow(std::uint32_t windowID) const;

  // ---- failure injection
  void setWindowListFails(bool fails);
  // shareableWindows() throws this error while set.
  void setShareableContentError(std::optional<CaptureServiceError> error);
  // The next start() of a stream throws this error.
  void failNextStreamStart(CaptureServiceError error);
  // The running streams of the window stop on their own with this error.
  void stopStreams(std::uint32_t windowID, CaptureServiceError error);
  // Reads of the attribute fail with `error` (on every element) until cleared
  // with AXError::success.
  void setAttributeError(std::string attribute, AXError error);
  // Performing the action fails with `error` until cleared with success.
  void setActionError(std::string action, AXError error);
  void setAccessibilityTrusted(bool trusted);
  void setScreenCaptureGranted(bool granted);
  // Overrides (or, with nullopt, hides) an environment variable for this
  // desktop only.
  void setEnvironment(std::string name, std::optional<std::string> value);

 private:
  struct Window;
  struct App;
  struct ElementKey;
  class Element;
  class Stream;
  struct StreamState;
  class UIQueue;

  explicit SimDesktop(SimOptions options);

  // All of these expect mutex_ held.
  Window* findWindow(std::uint32_t windowID);
  const Window* findWindow(std::uint32_t windowID) const;
  App* findApp(std::int64_t pid);
  Window* windowAt(double x, double y);
  Window* frontWindow();
  void raise(std::int64_t pid);
  void changed(Window& window);
  std::uint64_t contentVersion(const Window& window) const;
  std::optional<std::string> widgetValue(const Window& window, const SimWidget& widget) const;
  bool widgetFocused(const Window& window, const SimWidget& widget) const;
  PixelBuffer render(const Window& window) const;
  void press(Window& window, const SimWidget& widget);
  void typeInto(std::u32string_view text);
  void deleteBackward();
  void handleMouse(const MouseEvent& event);
  void handleKey(const KeyboardEvent& event);
  std::optional<ElementKey> keyOf(const AXElementRef& element) const;
  AXElementRef makeElement(const ElementKey& key);
  AXAttributeResult readAttribute(const ElementKey& key, std::string_view attribute);

  const SimOptions options_;
  const std::uint64_t desktopToken_;
  const std::chrono::steady_clock::time_point clockStart_;

  mutable std::mutex mutex_;
  std::vector<App> apps_;
  std::vector<Window> windows_;  // front to back
  std::string notesText_;
  bool notesFocused_ = false;
  int count_ = 0;
  std::chrono::steady_clock::time_point stopwatchStart_;
  std::optional<std::uint32_t> mouseDownWindow_;
  std::optional<std::size_t> mouseDownWidget_;
  std::optional<std::pair<double, double>> dragAnchor_;  // title-bar drag in progress
  std::vector<InputEvent> events_;
  std::vector<AcceptAlert> alerts_;
  std::vector<std::string> urls_;
  int screenCaptureRequests_ = 0;
  bool windowListFails_ = false;
  std::optional<CaptureServiceError> shareableContentError_;
  std::optional<CaptureServiceError> nextStartError_;
  std::map<std::string, AXError, std::less<>> attributeErrors_;
  std::map<std::string, AXError, std::less<>> actionErrors_;
  bool accessibilityTrusted_ = true;
  bool screenCaptureGranted_ = true;
  std::map<std::string, std::optional<std::string>, std::less<>> environment_;
  std::vector<std::weak_ptr<StreamState>> streams_;

  std::unique_ptr<UIQueue> uiQueue_;
};

}  // namespace corvane::platform::sim
