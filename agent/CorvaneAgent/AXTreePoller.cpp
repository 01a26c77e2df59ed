#include "CorvaneAgent/AXTreePoller.h"

#include <algorithm>
#include <map>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "CorvaneAgent/AXDiffer.h"
#include "CorvaneAgent/AppSettings.h"
#include "CorvaneAgent/Log.h"
#include "platform/Accessibility.h"

namespace corvane {

namespace {

std::uint64_t steadyNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void shift(AXNode& node, double originX, double originY) {
  std::vector<AXNode*> stack{&node};
  while (!stack.empty()) {
    AXNode* current = stack.back();
    stack.pop_back();
    current->frame.x -= originX;
    current->frame.y -= originY;
    for (AXNode& child : current->children) stack.push_back(&child);
  }
}

// The result of one walk, made on the walk executor.
struct Walk {
  std::shared_ptr<const AXNode> tree;  // window-relative
  AXElementMap elementMap;
  std::optional<std::vector<AXDeltaChange>> changes;  // absent for a first walk
};

}  // namespace

struct AXTreePoller::Impl : std::enable_shared_from_this<Impl> {
  struct WindowPollState {
    std::shared_ptr<const AXNode> previousTree;
    AXElementMap elementMap;
    AXElementHandle axElement;
    AXFrame windowFrame;
    std::int64_t idleCount = 0;
    std::uint64_t interval = initialInterval;
    // Bookkeeping of this implementation.
    std::uint64_t registration = 0;        // tells registrations of one window apart
    std::optional<std::uint64_t> lastRead;  // clock reading before the last stored poll
    bool walking = false;
  };

  Impl(Executor executor, AppSettings& settings, std::shared_ptr<platform::AccessibilityService> accessibility,
       AXTreePollerOptions options)
      : strand(executor),
        settings(settings),
        accessibility(std::move(accessibility)),
        passPause(options.passPause),
        clock(options.monotonicNanos ? std::move(options.monotonicNanos) : steadyNanos) {
    if (options.walkExecutor) {
      walkExecutor = *options.walkExecutor;
    } else {
      ownWalkPool = std::make_unique<asio::thread_pool>(1);
      walkExecutor = ownWalkPool->get_executor();
    }
  }

  ~Impl() {
    if (ownWalkPool) ownWalkPool->join();
  }

  SerialExecutor strand;
  AppSettings& settings;
  std::shared_ptr<platform::AccessibilityService> accessibility;
  std::chrono::nanoseconds passPause;
  std::function<std::uint64_t()> clock;
  std::unique_ptr<asio::thread_pool> ownWalkPool;
  Executor walkExecutor;

  std::map<std::int64_t, WindowPollState> windowStates;
  std::optional<std::int64_t> activeWindowId;
  AXTreePollerDelegate* delegate = nullptr;
  std::uint64_t nextRegistration = 0;
  // The loop that may run; a loop whose number is no longer this one ends.
  std::uint64_t loopNumber = 0;
  bool loopRunning = false;
  asio::steady_timer* sleepTimer = nullptr;  // the running loop's, while it sleeps

  // ---- operations, each run on the strand ----------------------------------

  Task<void> startPolling(std::int64_t windowID, AXElementHandle element, AXFrame windowFrame) {
    WindowPollState state;
    state.axElement = std::move(element);
    state.windowFrame = windowFrame;
    state.registration = ++nextRegistration;
    windowStates.insert_or_assign(windowID, std::move(state));
    co_return;
  }

  Task<void> setActiveWindow(std::int64_t windowID) {
    if (activeWindowId != windowID) {
      auto found = windowStates.find(windowID);
      if (found != windowStates.end()) {
        found->second.interval = initialInterval;
        found->second.idleCount = 0;
        found->second.lastRead.reset();
      }
    }
    activeWindowId = windowID;
    co_return;
  }

  Task<void> start() {
    if (loopRunning) co_return;
    loopRunning = true;
    asio::co_spawn(strand.executor(), loop(weak_from_this(), ++loopNumber), asio::detached);
    co_return;
  }

  Task<void> stop() {
    ++loopNumber;
    loopRunning = false;
    if (sleepTimer) sleepTimer->cancel();
    co_return;
  }

  // Holds the poller only for the length of a pass, so a poller that goes
  // away ends its loop at the next pass.
  static Task<void> loop(std::weak_ptr<Impl> weak, std::uint64_t number) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::chrono::nanoseconds pause;
      {
        std::shared_ptr<Impl> self = weak.lock();
        if (!self || self->loopNumber != number) co_return;
        co_await self->pollAll();
        if (self->loopNumber != number) co_return;
        self->sleepTimer = &timer;
        pause = self->passPause;
      }
      timer.expires_after(pause);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (std::shared_ptr<Impl> self = weak.lock(); self && self->sleepTimer == &timer) {
        self->sleepTimer = nullptr;
      }
    }
  }

  Task<void> pollAll() {
    std::vector<std::int64_t> ids;
    ids.reserve(windowStates.size());
    for (const auto& entry : windowStates) ids.push_back(entry.first);
    for (std::int64_t id : ids) {
      co_await pollWindow(id, activeWindowId == id);
    }
  }

  bool isDue(const WindowPollState& state, std::uint64_t now) const {
    if (!state.previousTree || !state.lastRead) return true;
    // Half a pass of slack, so a window whose interval is a whole number of
    // passes is read on the pass it falls due and not one pass late.
    std::uint64_t slack = static_cast<std::uint64_t>(passPause.count()) / 2;
    return now + slack >= *state.lastRead + state.interval;
  }

  Task<void> pollWindow(std::int64_t windowID, bool isActive) {
    auto found = windowStates.find(windowID);
    if (found == windowStates.end()) co_return;
    std::uint64_t now = clock();
    WindowPollState& before = found->second;
    if (before.walking || !isDue(before, now)) co_return;
    before.walking = true;
    const std::uint64_t registration = before.registration;

    std::optional<Walk> walk;
    try {
      walk = co_await asio::co_spawn(
          walkExecutor,
          runWalk(accessibility, &settings, before.axElement, windowID, before.windowFrame, before.previousTree),
          asio::use_awaitable);
    } catch (const std::exception& error) {
      logLine("AXTreePoller", "Walk of window " + std::to_string(windowID) + " failed: " + error.what());
    }

    // The window may have been registered again while the walk ran: then
    // this poll's results are dropped and the new registration stands.
    if (!current(windowID, registration)) co_return;
    windowStates.at(windowID).walking = false;
    if (!walk) co_return;

    // The elements of this walk answer actions from now on: a client may act
    // on what it is sent before the delivery below has returned here.
    windowStates.at(windowID).elementMap = std::move(walk->elementMap);

    const bool changed = !walk->changes || !walk->changes->empty();
    if (delegate && changed) {
      bool delivered = true;
      try {
        if (!walk->changes) {
          co_await delegate->didReceiveSnapshot(*walk->tree, windowID);
        } else {
          co_await delegate->didReceiveDeltas(std::move(*walk->changes), windowID);
        }
      } catch (const std::exception& error) {
        // Nothing is stored, so the next poll sends the same changes again.
        logLine("AXTreePoller", "Delivery for window " + std::to_string(windowID) + " failed: " + error.what());
        delivered = false;
      }
      if (!delivered || !current(windowID, registration)) co_return;
    }

    WindowPollState& state = windowStates.at(windowID);
    state.previousTree = std::move(walk->tree);
    state.lastRead = now;
    if (changed) {
      state.idleCount = 0;
      if (isActive) state.interval = intervalForElementCount(state.elementMap.size());
    } else {
      ++state.idleCount;
      if (isActive && state.idleCount > 2) state.interval = std::min(state.interval * 2, maxInterval);
    }
  }

  bool current(std::int64_t windowID, std::uint64_t registration) const {
    auto found = windowStates.find(windowID);
    return found != windowStates.end() && found->second.registration == registration;
  }

  // Runs on the walk executor: touches nothing of the poller but what it is
  // given. The settings store is thread-safe.
  static Task<Walk> runWalk(std::shared_ptr<platform::AccessibilityService> accessibility,
                            AppSettings* settings, AXElementHandle element, std::int64_t windowID,
                            AXFrame windowFrame, std::shared_ptr<const AXNode> previous) {
    std::int64_t depthLimit = std::clamp<std::int64_t>(settings->maxAXTreeDepth(), 0, maxWalkDepth);
    Walk walk;
    AXNode tree = AXSerializer(*accessibility).serializeWindow(element, windowID, depthLimit, walk.elementMap);
    shift(tree, windowFrame.x, windowFrame.y);
    if (previous) walk.changes = AXDiffer::diff(*previous, tree);
    walk.tree = std::make_shared<const AXNode>(std::move(tree));
    co_return walk;
  }

  Task<void> performAction(std::string action, std::string elementId, std::int64_t windowID,
                           InputInjectorService* injector) {
    auto window = windowStates.find(windowID);
    if (window == windowStates.end()) throw InputError::elementNotFound(elementId);
    auto element = window->second.elementMap.find(elementId);
    if (element == window->second.elementMap.end()) throw InputError::elementNotFound(elementId);
    AXElementHandle handle = element->second;
    co_await injector->performAction(std::move(action), std::move(handle));
  }

  Task<std::optional<AXNode>> latestTree(std::int64_t windowID) {
    auto found = windowStates.find(windowID);
    if (found == windowStates.end() || !found->second.previousTree) co_return std::nullopt;
    co_return *found->second.previousTree;
  }

  Task<std::optional<AXWindowPollStatus>> status(std::int64_t windowID) {
    auto found = windowStates.find(windowID);
    if (found == windowStates.end()) co_return std::nullopt;
    const WindowPollState& state = found->second;
    co_return AXWindowPollStatus{state.previousTree != nullptr, state.elementMap.size(), state.idleCount,
                                 state.interval};
  }
};

AXTreePoller::AXTreePoller(Executor executor, AppSettings& settings,
                           std::shared_ptr<platform::AccessibilityService> accessibility,
                           AXTreePollerOptions options)
    : impl_(std::make_shared<Impl>(executor, settings, std::move(accessibility), std::move(options))) {}

AXTreePoller::~AXTreePoller() = default;

void AXTreePoller::setDelegate(AXTreePollerDelegate* delegate) { impl_->delegate = delegate; }

Task<void> AXTreePoller::startPolling(std::int64_t windowID, AXElementHandle element, AXFrame windowFrame) {
  return impl_->strand.run(impl_->startPolling(windowID, std::move(element), windowFrame));
}

Task<void> AXTreePoller::setActiveWindow(std::int64_t windowID) {
  return impl_->strand.run(impl_->setActiveWindow(windowID));
}

Task<void> AXTreePoller::start() { return impl_->strand.run(impl_->start()); }

Task<void> AXTreePoller::stop() { return impl_->strand.run(impl_->stop()); }

Task<void> AXTreePoller::pollAll() { return impl_->strand.run(impl_->pollAll()); }

Task<std::optional<AXNode>> AXTreePoller::latestTree(std::int64_t windowID) {
  return impl_->strand.run(impl_->latestTree(windowID));
}

Task<std::optional<AXWindowPollStatus>> AXTreePoller::status(std::int64_t windowID) {
  return impl_->strand.run(impl_->status(windowID));
}

Task<void> AXTreePoller::performAction(std::string action, std::string elementId, std::int64_t windowID,
                                       InputInjectorService& injector) {
  return impl_->strand.run(impl_->performAction(std::move(action), std::move(elementId), windowID, &injector));
}

const SerialExecutor& AXTreePoller::executor() const { return impl_->strand; }

AXNode AXTreePoller::convertToWindowRelative(AXNode tree, double originX, double originY) {
  shift(tree, originX, originY);
  return tree;
}

std::uint64_t AXTreePoller::intervalForElementCount(std::size_t count) {
  if (count < 50) return 200'000'000;
  if (count < 200) return 350'000'000;
  if (count < 500) return 500'000'000;
  return 750'000'000;
}

}  // namespace corvane
