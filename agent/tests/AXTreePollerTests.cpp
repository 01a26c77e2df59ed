#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "AXTestTree.h"
#include "CorvaneAgent/AXDiffer.h"
#include "CorvaneAgent/AXTreePoller.h"
#include "CorvaneAgent/AppSettings.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::makeElement;
using testing::setChildren;
using testing::TestAccessibility;
using testing::TestElementRef;
namespace ax = platform::ax;

struct RecordingDelegate : AXTreePollerDelegate {
  std::vector<std::pair<std::int64_t, AXNode>> snapshots;
  std::vector<std::pair<std::int64_t, std::vector<AXDeltaChange>>> deltas;
  // Runs inside the next delegate call, while the poller waits for it.
  std::function<Task<void>()> during;

  Task<void> didReceiveSnapshot(AXNode tree, std::int64_t windowID) override {
    snapshots.emplace_back(windowID, std::move(tree));
    co_await runDuring();
  }
  Task<void> didReceiveDeltas(std::vector<AXDeltaChange> changes, std::int64_t windowID) override {
    EXPECT_FALSE(changes.empty());
    deltas.emplace_back(windowID, std::move(changes));
    co_await runDuring();
  }
  Task<void> runDuring() {
    if (auto job = std::exchange(during, nullptr)) co_await job();
  }
};

// Carries an action out through the accessibility service, the way the input
// injector does; the other input operations are not used by the poller.
struct ActionInjector : InputInjectorService {
  explicit ActionInjector(TestAccessibility& service) : service(service) {}
  TestAccessibility& service;
  Task<void> click(double, double) override { co_return; }
  Task<void> doubleClick(double, double) override { co_return; }
  Task<void> rightClick(double, double) override { co_return; }
  Task<void> scroll(double, double, double, double) override { co_return; }
  Task<void> drag(double, double, double, double) override { co_return; }
  Task<void> keystroke(std::int64_t, std::vector<std::string>) override { co_return; }
  Task<void> typeText(std::string) override { co_return; }
  Task<void> performAction(std::string action, AXElementHandle element) override {
    platform::AXError error = service.performAction(element, action);
    if (error != platform::AXError::success) {
      throw InputError::actionFailed(std::string(platform::toString(error)));
    }
    co_return;
  }
};

void place(const TestElementRef& element, double x, double y, double width, double height) {
  element->set(ax::position, platform::AXPoint{x, y});
  element->set(ax::size, platform::AXSize{width, height});
}

class AXTreePollerTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t windowID = 7;
  const AXFrame windowFrame{100, 50, 400, 300};

  AXTreePollerTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-poller-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    settings_ = std::make_unique<AppSettings>(dir_ / "settings.json");
    place(root, 100, 50, 400, 300);
    place(ok, 110, 60, 80, 20);
    place(field, 110, 90, 200, 20);
    field->set(ax::value, std::string("hi"));
    ok->actions = {platform::AXError::success, {"AXPress"}};
    setChildren(root, {ok, field});
    makePoller(1ms);
  }
  ~AXTreePollerTest() override { std::filesystem::remove_all(dir_); }

  void makePoller(std::chrono::nanoseconds passPause) {
    AXTreePollerOptions options;
    options.passPause = passPause;
    options.monotonicNanos = [this] {
      ++clockReads;
      return now.load();
    };
    poller = std::make_unique<AXTreePoller>(io.get_executor(), *settings_, service, options);
    poller->setDelegate(&delegate);
  }

  // Runs the coroutine made by `body` on the test's io_context to its end.
  template <typename Body>
  void run(Body body) {
    asio::co_spawn(io, std::move(body), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io.run();
    io.restart();
  }

  Task<void> registerWindow(TestElementRef element = nullptr) {
    co_await poller->startPolling(windowID, element ? element : root, windowFrame);
    co_await poller->setActiveWindow(windowID);
  }

  // Polls one pass a whole interval later, so every window is due.
  Task<void> pollLater() {
    now += AXTreePoller::maxInterval;
    co_await poller->pollAll();
  }

  void writeDepthLimit(int depth) {
    std::ofstream(dir_ / "settings.json") << R"({"com.corvane.agent.maxAXTreeDepth":)" << depth << "}";
  }

  static Task<void> waitUntil(std::function<bool()> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !condition(); ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<AppSettings> settings_;
  asio::io_context io;
  std::shared_ptr<TestAccessibility> service = std::make_shared<TestAccessibility>();
  TestElementRef root = makeElement("AXWindow", "Doc");
  TestElementRef ok = makeElement("AXButton", "OK");
  TestElementRef field = makeElement("AXTextField");
  RecordingDelegate delegate;
  std::atomic<std::uint64_t> now{1'000'000'000};
  std::atomic<int> clockReads{0};
  std::unique_ptr<AXTreePoller> poller;
};

TEST_F(AXTreePollerTest, SnapshotFirstThenOnlyNonEmptyDeltas) {
  run([&]() -> Task<void> {
    co_await registerWindow();
    EXPECT_EQ(co_await poller->latestTree(windowID), std::nullopt);
    co_await poller->pollAll();
    EXPECT_EQ(delegate.snapshots.size(), 1u);
    EXPECT_TRUE(delegate.deltas.empty());
    EXPECT_EQ(co_await poller->latestTree(windowID), delegate.snapshots.at(0).second);

    co_await pollLater();  // unchanged
    EXPECT_EQ(delegate.snapshots.size(), 1u);
    EXPECT_TRUE(delegate.deltas.empty());

    service->lock(), ok->set(ax::title, std::string("Done"));
    co_await pollLater();
    EXPECT_EQ(delegate.snapshots.size(), 1u);
    EXPECT_EQ(delegate.deltas.size(), 1u);

    co_await registerWindow();  // again: a fresh snapshot
    co_await pollLater();
    EXPECT_EQ(delegate.snapshots.size(), 2u);
    EXPECT_EQ(delegate.deltas.size(), 1u);
  });
  ASSERT_EQ(delegate.snapshots.size(), 2u);
  const AXNode& tree = delegate.snapshots[0].second;
  EXPECT_EQ(delegate.snapshots[0].first, windowID);
  EXPECT_EQ(tree.frame, (AXFrame{0, 0, 400, 300}));
  ASSERT_EQ(tree.children.size(), 2u);
  EXPECT_EQ(tree.children[0].frame, (AXFrame{10, 10, 80, 20}));
  EXPECT_EQ(tree.children[1].value, AXValue::string("hi"));

  ASSERT_EQ(delegate.deltas.size(), 1u);
  std::vector<AXDeltaChange> expected = {{AXDeltaChange::Update{
      tree.children[0].id, {{"title", AXValue::string("Done")}}}}};
  EXPECT_EQ(delegate.deltas[0].second, expected);
  EXPECT_EQ(delegate.snapshots[1].second.children[0].title, std::optional<std::string>("Done"));
}

TEST_F(AXTreePollerTest, FramesStayRelativeToTheRegisteredOrigin) {
  run([&]() -> Task<void> {
    co_await registerWindow();
    co_await poller->pollAll();
    {
      auto guard = service->lock();
      place(root, 130, 50, 400, 300);
      place(ok, 140, 60, 80, 20);
      place(field, 140, 90, 200, 20);
    }
    co_await pollLater();
  });
  ASSERT_EQ(delegate.deltas.size(), 1u);
  std::map<std::string, std::string> frames;
  for (const AXDeltaChange& change : delegate.deltas[0].second) {
    const auto& update = std::get<AXDeltaChange::Update>(change.kind);
    frames[update.id] = std::get<std::string>(update.fields.at("frame").payload);
  }
  const AXNode& tree = delegate.snapshots.at(0).second;
  EXPECT_EQ(frames, (std::map<std::string, std::string>{{tree.id, "30.0,0.0,400.0,300.0"},
                                                        {tree.children[0].id, "40.0,10.0,80.0,20.0"},
                                                        {tree.children[1].id, "40.0,40.0,200.0,20.0"}}));
}

TEST_F(AXTreePollerTest, DepthLimitIsReadFromTheSettingsOnEveryPoll) {
  run([&]() -> Task<void> {
    co_await registerWindow();
    co_await poller->pollAll();
    writeDepthLimit(0);
    co_await pollLater();
  });
  ASSERT_EQ(delegate.snapshots.size(), 1u);
  ASSERT_EQ(delegate.deltas.size(), 1u);
  const AXNode& tree = delegate.snapshots[0].second;
  std::vector<AXDeltaChange> expected = {{AXDeltaChange::Remove{tree.children[0].id}},
                                         {AXDeltaChange::Remove{tree.children[1].id}}};
  EXPECT_EQ(delegate.deltas[0].second, expected);
}

TEST_F(AXTreePollerTest, RegistrationWhileAPollIsOutstandingWins) {
  TestElementRef other = makeElement("AXWindow", "Other");
  run([&]() -> Task<void> {
    // During the delegate call.
    co_await registerWindow();
    delegate.during = [&]() -> Task<void> { co_await registerWindow(other); };
    co_await poller->pollAll();
    EXPECT_FALSE((co_await poller->status(windowID))->hasTree);
    co_await poller->pollAll();
    EXPECT_TRUE((co_await poller->status(windowID))->hasTree);

    // During the walk, which runs off the poller's executor: hold the
    // accessibility service so the walk blocks in its first read.
    co_await registerWindow();
    int readsBefore = service->reads;
    bool passDone = false;
    {
      auto guard = service->lock();
      asio::co_spawn(io, poller->pollAll(), [&](std::exception_ptr) { passDone = true; });
      co_await waitUntil([&] { return service->reads > readsBefore; });
      co_await registerWindow(other);  // the poller still answers
    }
    co_await waitUntil([&] { return passDone; });
    EXPECT_FALSE((co_await poller->status(windowID))->hasTree);
    co_await poller->pollAll();
  });
  // root, then other (after the registration during the delegate call), then
  // other again; the walk of root cut short by a registration sent nothing.
  ASSERT_EQ(delegate.snapshots.size(), 3u);
  EXPECT_EQ(delegate.snapshots[0].second.title, std::optional<std::string>("Doc"));
  EXPECT_EQ(delegate.snapshots[1].second.title, std::optional<std::string>("Other"));
  EXPECT_EQ(delegate.snapshots[2].second.title, std::optional<std::string>("Other"));
  EXPECT_TRUE(delegate.deltas.empty());
}

TEST_F(AXTreePollerTest, PerformActionUsesTheLatestWalk) {
  ActionInjector injector(*service);
  auto outcome = [&](std::string elementId, std::int64_t window) -> Task<std::optional<InputError>> {
    try {
      co_await poller->performAction("AXPress", elementId, window, injector);
    } catch (const InputError& error) {
      co_return error;
    }
    co_return std::nullopt;
  };
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await outcome("ax-000000", windowID), InputError::elementNotFound("ax-000000"));
    co_await registerWindow();
    // A client may act on what it was sent before the delivery has returned.
    std::optional<InputError> duringDelivery = InputError::elementNotFound("not run");
    delegate.during = [&]() -> Task<void> {
      duringDelivery = co_await outcome(delegate.snapshots.at(0).second.children.at(0).id, windowID);
    };
    co_await poller->pollAll();
    EXPECT_EQ(duringDelivery, std::nullopt);
    const std::string okId = delegate.snapshots.at(0).second.children.at(0).id;

    EXPECT_EQ(co_await outcome(okId, windowID), std::nullopt);
    EXPECT_EQ(ok->performed, (std::vector<std::string>{"AXPress", "AXPress"}));
    EXPECT_EQ(co_await outcome(okId, 8), InputError::elementNotFound(okId));

    ok->actionResult = platform::AXError::actionUnsupported;  // the injector's failure passes through
    EXPECT_EQ(co_await outcome(okId, windowID), InputError::actionFailed("actionUnsupported"));
    ok->actionResult = platform::AXError::success;

    service->lock(), setChildren(root, {field});  // gone from the latest walk
    co_await pollLater();
    EXPECT_EQ(co_await outcome(okId, windowID), InputError::elementNotFound(okId));
    service->lock(), setChildren(root, {ok, field});
    co_await pollLater();
    EXPECT_EQ(co_await outcome(okId, windowID), std::nullopt);
  });
  EXPECT_EQ(ok->performed.size(), 3u);
}

TEST_F(AXTreePollerTest, ActiveWindowIntervalAdaptsAndPacesItsReads) {
  // 60 elements: the active window settles at 350 ms after a change.
  std::vector<TestElementRef> rows;
  for (int i = 0; i < 59; ++i) rows.push_back(makeElement("AXRow"));
  setChildren(root, rows);
  TestElementRef background = makeElement("AXWindow", "Background");

  run([&]() -> Task<void> {
    co_await poller->startPolling(8, background, windowFrame);
    co_await registerWindow();  // 7 is active
    co_await poller->pollAll();
    auto status = co_await poller->status(windowID);
    EXPECT_EQ(status->elementCount, 60u);
    EXPECT_EQ(status->interval, 350'000'000u);

    // Not due yet: nothing is read.
    int reads = service->reads;
    now += 100'000'000;
    co_await poller->pollAll();
    EXPECT_EQ(service->reads, reads);

    // Idle reads: the interval doubles from the third on, up to 2 s.
    const std::vector<std::uint64_t> expected = {350'000'000, 350'000'000, 700'000'000,
                                                 1'400'000'000, 2'000'000'000, 2'000'000'000};
    for (std::uint64_t interval : expected) {
      now += (co_await poller->status(windowID))->interval;
      co_await poller->pollAll();
      EXPECT_EQ((co_await poller->status(windowID))->interval, interval);
    }
    EXPECT_EQ((co_await poller->status(windowID))->idleCount, 6);
    // The other window is read too, at its own unchanged interval.
    auto other = co_await poller->status(8);
    EXPECT_TRUE(other->hasTree);
    EXPECT_GT(other->idleCount, 0);
    EXPECT_EQ(other->interval, AXTreePoller::initialInterval);

    // A change brings the active window back to its size-based interval.
    service->lock(), rows[0]->set(ax::title, std::string("new"));
    co_await pollLater();
    status = co_await poller->status(windowID);
    EXPECT_EQ(status->idleCount, 0);
    EXPECT_EQ(status->interval, 350'000'000u);

    // Making the background window active reads it at the next pass.
    co_await poller->setActiveWindow(8);
    reads = service->reads;
    co_await poller->pollAll();
    EXPECT_GT(service->reads, reads);
  });
  EXPECT_EQ(delegate.snapshots.size(), 2u);
  EXPECT_EQ(delegate.deltas.size(), 1u);
  EXPECT_EQ(AXTreePoller::intervalForElementCount(49), 200'000'000u);
  EXPECT_EQ(AXTreePoller::intervalForElementCount(199), 350'000'000u);
  EXPECT_EQ(AXTreePoller::intervalForElementCount(200), 500'000'000u);
  EXPECT_EQ(AXTreePoller::intervalForElementCount(500), 750'000'000u);
}

TEST_F(AXTreePollerTest, AtMostOneLoopRunsAndStopEndsIt) {
  run([&]() -> Task<void> {
    co_await registerWindow();
    {
      // The first pass blocks in its walk; a second loop would keep making
      // passes (and reading the clock) meanwhile.
      auto guard = service->lock();
      co_await poller->start();
      co_await poller->start();
      co_await waitUntil([&] { return service->reads > 0; });
      asio::steady_timer timer(io);
      timer.expires_after(30ms);
      co_await timer.async_wait(asio::use_awaitable);
      EXPECT_EQ(clockReads, 1);
    }
    co_await waitUntil([&] { return !delegate.snapshots.empty(); });
    service->lock(), ok->set(ax::title, std::string("Done"));
    now += AXTreePoller::maxInterval;
    co_await waitUntil([&] { return !delegate.deltas.empty(); });
    co_await poller->stop();
  });
  // run() returned, so the loop ended.
  EXPECT_EQ(delegate.snapshots.size(), 1u);
  EXPECT_EQ(delegate.deltas.size(), 1u);
}

TEST(AXTreePollerConversion, ShiftsEveryNode) {
  AXNode tree;
  tree.frame = {100, 50, 10, 10};
  AXNode child;
  child.frame = {120, 40, 5, 5};
  tree.children = {child, child};
  AXNode relative = AXTreePoller::convertToWindowRelative(tree, 100, 50);
  EXPECT_EQ(relative.frame, (AXFrame{0, 0, 10, 10}));
  EXPECT_EQ(relative.children[1].frame, (AXFrame{20, -10, 5, 5}));
}

}  // namespace
}  // namespace corvane
