#pragma once

// Turns pointer, keyboard and accessibility requests into synthetic input on
// the desktop. Every operation hands one work item to the injector's own
// serial queue ("com.corvane.input": one dedicated thread) and returns once
// the work item has posted its events, so the events of one operation are
// never interleaved with those of another. The queue is a thread of its own,
// not a strand of the shared event loop, because a drag pauses on it.
//
// Requests whose numbers cannot be carried by the event fields are never
// wrapped: a key code outside 0..65535 drops the keystroke, a scroll with a
// NaN delta is dropped, and a delta beyond the 32-bit signed range (infinity
// included) is clamped to the nearest end of that range.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

namespace platform {
class AccessibilityService;
class EventPoster;
}  // namespace platform

struct InputInjectorOptions {
  // The pause after each of the ten dragged events of a drag.
  std::chrono::nanoseconds dragStepPause = std::chrono::milliseconds(10);
};

class InputInjector : public InputInjectorService {
 public:
  static constexpr std::string_view queueLabel = "com.corvane.input";

  InputInjector(std::shared_ptr<platform::EventPoster> events,
                std::shared_ptr<platform::AccessibilityService> accessibility,
                InputInjectorOptions options = {});
  // Finishes the work items already queued, then stops the queue's thread.
  ~InputInjector() override;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  Task<void> click(double screenX, double screenY) override;
  Task<void> doubleClick(double screenX, double screenY) override;
  Task<void> rightClick(double screenX, double screenY) override;
  Task<void> scroll(double screenX, double screenY, double deltaX, double deltaY) override;
  Task<void> drag(double startScreenX, double startScreenY, double endScreenX,
                  double endScreenY) override;
  Task<void> keystroke(std::int64_t keyCode, std::vector<std::string> modifiers) override;
  // One work item per user-perceived character (grapheme cluster); other
  // operations may run between two characters.
  Task<void> typeText(std::string text) override;
  // Throws InputError::actionFailed when the accessibility service refuses.
  Task<void> performAction(std::string action, AXElementHandle element) override;

  // Modifier names (case-insensitive: cmd/command, shift, opt/option/alt,
  // ctrl/control) to event flag bits; unknown names are ignored.
  static std::uint64_t modifierFlags(const std::vector<std::string>& modifiers);

  // A scroll delta as a wheel value: truncated toward zero and clamped to the
  // 32-bit signed range; nullopt for NaN.
  static std::optional<std::int32_t> wheelValue(double delta);

  // The text split into user-perceived characters, each as UTF-16 code units.
  // Invalid UTF-8 reads as U+FFFD.
  static std::vector<std::u16string> characters(std::string_view utf8);

 private:
  const Executor& queue() const { return queueExecutor_; }

  std::shared_ptr<platform::EventPoster> events_;
  std::shared_ptr<platform::AccessibilityService> accessibility_;
  InputInjectorOptions options_;
  asio::io_context queueContext_;
  asio::executor_work_guard<asio::io_context::executor_type> queueWork_;
  Executor queueExecutor_;
  std::thread queueThread_;
};

}  // namespace corvane
