#pragma once

// Keeps the accessibility trees of the registered windows up to date on the
// client: a background loop re-reads each window's whole tree, hands the
// first result to the delegate as a snapshot and every later one as a delta,
// and a delta only when something changed. It also performs accessibility
// actions on the elements named by the ids of each window's latest walk.
//
// All operations run on the poller's strand. The walk itself (settings read,
// accessibility reads, window-relative conversion and the diff) runs on a
// separate walk executor, because accessibility reads block for as long as the
// application takes to answer and must not hold up the shared event loop.
// While a walk or a delegate call is outstanding the poller's other
// operations run; a window registered again meanwhile keeps its new
// registration and that poll's results are dropped.
//
// Pacing: the loop makes a pass every `passPause` (100 ms). A window is read
// in a pass only when its interval has elapsed since its last read; the
// interval starts at 200 ms, and for the active window follows the size of
// its tree after every change (200 to 750 ms) and doubles, up to 2 s, once it
// has been idle for more than two reads in a row. So an idle window is read
// less often and a busy large one does not hog the accessibility service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "CorvaneAgent/AXSerializer.h"
#include "CorvaneAgent/Async.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

class AppSettings;

namespace platform {
class AccessibilityService;
}

struct AXTreePollerOptions {
  // Pause between two passes of the loop.
  std::chrono::nanoseconds passPause = std::chrono::milliseconds(100);
  // A monotonic clock in nanoseconds; the steady clock when empty.
  std::function<std::uint64_t()> monotonicNanos;
  // Where walks run; a private one-thread pool when empty.
  std::optional<Executor> walkExecutor;
};

// What the poller holds for one registered window, for inspection.
struct AXWindowPollStatus {
  bool hasTree = false;        // a first poll has been stored since registration
  std::size_t elementCount = 0;  // entries of the latest element map
  std::int64_t idleCount = 0;
  std::uint64_t interval = 0;  // nanoseconds
  bool operator==(const AXWindowPollStatus&) const = default;
};

class AXTreePoller : public AXTreePollerService {
 public:
  static constexpr std::uint64_t initialInterval = 200'000'000;
  static constexpr std::uint64_t maxInterval = 2'000'000'000;
  // Deeper walks are cut here whatever the setting says: trees nested deeper
  // could not be read back from the resume buffer.
  static constexpr std::int64_t maxWalkDepth = 256;

  AXTreePoller(Executor executor, AppSettings& settings,
               std::shared_ptr<platform::AccessibilityService> accessibility,
               AXTreePollerOptions options = {});
  // Ends the loop at its next pass. Destroy the poller only while no delegate
  // call is outstanding (after stop() or once its executor no longer runs).
  ~AXTreePoller() override;
  AXTreePoller(const AXTreePoller&) = delete;
  AXTreePoller& operator=(const AXTreePoller&) = delete;

  // Call before start(), or on the poller's executor.
  void setDelegate(AXTreePollerDelegate* delegate) override;
  Task<void> startPolling(std::int64_t windowID, AXElementHandle element, AXFrame windowFrame) override;
  // Also makes the window read at the next pass, starting from the initial
  // interval, when it was not the active window already.
  Task<void> setActiveWindow(std::int64_t windowID) override;
  // Starts the poll loop; ignored while a loop runs.
  Task<void> start() override;
  // The tree the next poll of the window diffs against; absent before the
  // first stored poll of its registration.
  Task<std::optional<AXNode>> latestTree(std::int64_t windowID) override;
  Task<void> performAction(std::string action, std::string elementId, std::int64_t windowID,
                           InputInjectorService& injector) override;

  // Ends the running loop (its sleep is cut short; a pass in progress
  // finishes first). start() may start a new one afterwards.
  Task<void> stop();
  // One pass over the registered windows that are due, as the loop makes it.
  Task<void> pollAll();
  Task<std::optional<AXWindowPollStatus>> status(std::int64_t windowID);

  const SerialExecutor& executor() const;

  // The tree with every frame's origin moved by (-originX, -originY).
  static AXNode convertToWindowRelative(AXNode tree, double originX, double originY);
  // The active window's interval after a poll that changed something.
  static std::uint64_t intervalForElementCount(std::size_t count);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
