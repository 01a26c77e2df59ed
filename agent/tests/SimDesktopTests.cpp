// The simulated desktop, driven through the platform interfaces only (plus
// the desktop's own inspection and failure-injection calls).

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Platform.h"
#include "platform/sim/SimDesktop.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using sim::SimDesktop;

class SimDesktopTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  Platform p = desktop->platform();

  AXElementRef window(std::int64_t pid, std::uint32_t id) { return findWindowElement(*p.accessibility, pid, id); }

  AXElementList children(const AXElementRef& element) {
    return readElements(*p.accessibility, element, ax::children).value_or(AXElementList{});
  }

  // The centre of an element, in screen points.
  std::pair<double, double> centre(const AXElementRef& element) {
    auto position = readPoint(*p.accessibility, element, ax::position).value();
    auto size = readSize(*p.accessibility, element, ax::size).value();
    return {position.x + size.width / 2, position.y + size.height / 2};
  }

  void click(double x, double y) {
    ASSERT_TRUE(p.events->post(MouseEvent{MouseEventType::leftMouseDown, x, y}));
    ASSERT_TRUE(p.events->post(MouseEvent{MouseEventType::leftMouseUp, x, y}));
  }

  void type(std::u16string text) {
    p.events->post(KeyboardEvent{0, true, std::move(text), 0});
    p.events->post(KeyboardEvent{0, false, {}, 0});
  }

  void key(std::uint16_t code, std::uint64_t flags = 0) {
    p.events->post(KeyboardEvent{code, true, {}, flags});
    p.events->post(KeyboardEvent{code, false, {}, flags});
  }
};

// The content rectangle as the capture side finds it: every second row and
// column, alpha 200 or more; returned with a top-left origin.
struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};
std::optional<Rect> contentRect(const PixelBuffer& buffer) {
  int minX = buffer.width, maxX = 0, minY = buffer.height, maxY = 0;
  for (std::uint32_t row = 0; row < buffer.height; row += 2) {
    for (std::uint32_t col = 0; col < buffer.width; col += 2) {
      if (buffer.data[row * buffer.bytesPerRow + col * 4 + 3] >= 200) {
        minX = std::min<int>(minX, col), maxX = std::max<int>(maxX, col);
        minY = std::min<int>(minY, row), maxY = std::max<int>(maxY, row);
      }
    }
  }
  if (minX >= maxX || minY >= maxY) return std::nullopt;
  return Rect{minX, minY, maxX - minX + 2, maxY - minY + 2};
}

TEST_F(SimDesktopTest, WindowListIsFrontToBackAndCarriesWhatExcludesTheOddOnes) {
  auto list = p.windowServer->copyWindowList();
  ASSERT_TRUE(list);
  std::vector<std::int64_t> numbers;
  for (const auto& d : *list) numbers.push_back(d.number.value());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 101, 102, 103, 104, 105}));

  const auto& menuBar = (*list)[0];
  EXPECT_NE(menuBar.layer, 0);
  const auto& notes = (*list)[1];
  EXPECT_EQ(notes.layer, 0);
  EXPECT_EQ(notes.ownerName, "Notes");
  EXPECT_EQ(notes.name, "Notes");
  EXPECT_EQ(notes.ownerPID, sim::notesPID);
  EXPECT_EQ(notes.bounds, (WindowBounds{100, 100, 480, 320}));
  EXPECT_EQ((*list)[2].ownerName, "Counter");
  EXPECT_EQ((*list)[3].ownerName, "Clock");
  EXPECT_EQ((*list)[3].name, std::nullopt);  // listed under its owner's name
  const auto& badge = (*list)[4];
  EXPECT_EQ(badge.layer, 0);
  EXPECT_EQ(badge.bounds->width, 40);
  EXPECT_EQ(badge.bounds->height, 40);
  const auto& own = (*list)[5];
  EXPECT_EQ(own.layer, 0);
  EXPECT_EQ(own.ownerPID, p.system->processID());
  EXPECT_GT(own.bounds->width, 50);

  desktop->setWindowListFails(true);
  EXPECT_EQ(p.windowServer->copyWindowList(), std::nullopt);
  desktop->setWindowListFails(false);
  EXPECT_TRUE(p.windowServer->copyWindowList());
}

TEST_F(SimDesktopTest, ApplicationsScreenAndActivation) {
  auto notes = p.applications->applicationWithPID(sim::notesPID);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->localizedName, "Notes");
  EXPECT_EQ(notes->bundleIdentifier, "com.corvane.sim.notes");
  EXPECT_EQ(p.applications->applicationWithPID(p.system->processID())->bundleIdentifier, std::nullopt);
  EXPECT_EQ(p.applications->applicationWithPID(424242), std::nullopt);

  auto icon = p.applications->iconImage(sim::counterPID);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->bgra.size(), std::size_t{icon->width} * icon->height * 4);
  EXPECT_EQ(icon->bgra[3], 0);                                          // transparent corner
  EXPECT_EQ(icon->bgra[(8 * icon->width + 8) * 4 + 3], 255);            // opaque tile
  EXPECT_EQ(p.applications->iconImage(sim::systemUIPID), std::nullopt);  // no icon

  EXPECT_EQ(p.screen->mainScreenSize(), (ScreenSize{1440, 900}));
  EXPECT_EQ(p.screen->backingScaleFactor(), 2.0);

  ASSERT_TRUE(p.applications->activate(sim::clockPID));
  EXPECT_FALSE(p.applications->activate(424242));
  std::vector<std::int64_t> numbers;
  auto reordered = p.windowServer->copyWindowList().value();
  for (const auto& d : reordered) numbers.push_back(*d.number);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 103, 101, 102, 104, 105}));
}

TEST_F(SimDesktopTest, AccessibilityTreeOfNotes) {
  auto& ax = *p.accessibility;
  auto notes = window(sim::notesPID, sim::notesWindowID);
  ASSERT_TRUE(notes);
  EXPECT_EQ(ax.windowNumber(notes), sim::notesWindowID);
  EXPECT_EQ(readString(ax, notes, ax::role), "AXWindow");
  EXPECT_EQ(readString(ax, notes, ax::title), "Notes");
  EXPECT_EQ(readPoint(ax, notes, ax::position), (AXPoint{100, 100}));
  EXPECT_EQ(readSize(ax, notes, ax::size), (AXSize{480, 320}));
  EXPECT_EQ(ax.copyAttributeValue(notes, ax::enabled).error, AXError::attributeUnsupported);
  EXPECT_EQ(ax.copyActionNames(notes).names, (AXStringList{"AXRaise"}));

  auto kids = children(notes);
  ASSERT_EQ(kids.size(), 2u);
  const auto& text = kids[0];
  EXPECT_EQ(readString(ax, text, ax::role), "AXTextArea");
  EXPECT_EQ(readString(ax, text, ax::identifier), "notes.text");
  EXPECT_EQ(readString(ax, text, ax::value), "");
  EXPECT_EQ(readBool(ax, text, ax::focused), false);
  EXPECT_EQ(readPoint(ax, text, ax::position), (AXPoint{112, 136}));  // screen points
  EXPECT_TRUE(children(text).empty());

  const auto& clear = kids[1];
  EXPECT_EQ(readString(ax, clear, ax::role), "AXButton");
  EXPECT_EQ(readString(ax, clear, ax::title), "Clear");
  EXPECT_EQ(ax.copyAttributeValue(clear, ax::identifier).error, AXError::noValue);
  EXPECT_EQ(readBool(ax, clear, ax::enabled), true);
  EXPECT_EQ(ax.copyActionNames(clear).names, (AXStringList{"AXPress"}));
  EXPECT_EQ(ax.copyAttributeValue(clear, ax::value).error, AXError::noValue);

  // Handles that are not elements of this desktop.
  auto other = SimDesktop::create();
  auto foreign = findWindowElement(*other, sim::notesPID, sim::notesWindowID);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(ax.copyAttributeValue(foreign, ax::role).error, AXError::illegalArgument);
  EXPECT_EQ(ax.copyAttributeValue(nullptr, ax::role).error, AXError::illegalArgument);
  EXPECT_EQ(ax.windowNumber(text), 0u);
  EXPECT_EQ(findWindowElement(ax, sim::notesPID, sim::counterWindowID), nullptr);
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(424242), ax::windows).error, AXError::invalidElement);
}

TEST_F(SimDesktopTest, ClickingIncrementChangesTheTextAndThePixels) {
  auto& ax = *p.accessibility;
  auto kids = children(window(sim::counterPID, sim::counterWindowID));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(readString(ax, kids[0], ax::value), "Count: 0");
  EXPECT_EQ(readString(ax, kids[1], ax::identifier), "counter.increment");
  auto before = desktop->renderWindow(sim::counterWindowID).value();

  auto [x, y] = centre(kids[1]);
  click(x, y);
  EXPECT_EQ(readString(ax, kids[0], ax::value), "Count: 1");
  auto after = desktop->renderWindow(sim::counterWindowID).value();
  EXPECT_NE(before.data, after.data);
  // The click raised Counter in front of Notes.
  EXPECT_EQ(p.windowServer->copyWindowList()->at(1).number, sim::counterWindowID);

  // A press through accessibility does the same; a click beside the button
  // or a mouse-up that left the button does nothing.
  EXPECT_EQ(ax.performAction(kids[1], ax::pressAction), AXError::success);
  click(x + 200, y);
  p.events->post(MouseEvent{MouseEventType::leftMouseDown, x, y});
  p.events->post(MouseEvent{MouseEventType::leftMouseUp, x, y + 100});
  EXPECT_EQ(desktop->count(), 2);
  EXPECT_EQ(ax.performAction(kids[0], ax::pressAction), AXError::actionUnsupported);
}

TEST_F(SimDesktopTest, TypingIntoNotesAndDeleting) {
  auto& ax = *p.accessibility;
  auto text = children(window(sim::notesPID, sim::notesWindowID))[0];
  type(u"x");
  EXPECT_EQ(desktop->notesText(), "");  // nothing focused yet

  auto [x, y] = centre(text);
  click(x, y);
  EXPECT_EQ(readBool(ax, text, ax::focused), true);
  type(u"h");
  type(u"i");
  type(u"\U0001F44D");  // one character, two UTF-16 units
  key(4, eventFlags::shift);    // H
  key(0, eventFlags::command);  // a shortcut types nothing
  EXPECT_EQ(readString(ax, text, ax::value), "hi\U0001F44DH");
  key(51);
  key(51);
  EXPECT_EQ(desktop->notesText(), "hi");
  key(36);
  EXPECT_EQ(desktop->notesText(), "hi\n");

  // Keys go to the frontmost window: with Counter in front, Notes is untouched.
  p.applications->activate(sim::counterPID);
  type(u"zz");
  key(51);
  EXPECT_EQ(desktop->notesText(), "hi\n");

  // Every event was recorded as posted, modifiers included.
  auto events = desktop->postedEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::get<MouseEvent>(events[2]).type, MouseEventType::leftMouseDown);
  EXPECT_EQ(std::get<KeyboardEvent>(events[10]), (KeyboardEvent{4, true, {}, eventFlags::shift}));

  // Clear empties the text.
  p.applications->activate(sim::notesPID);
  auto [cx, cy] = centre(children(window(sim::notesPID, sim::notesWindowID))[1]);
  click(cx, cy);
  EXPECT_EQ(desktop->notesText(), "");
  EXPECT_FALSE(desktop->notesTextFocused());
}

TEST_F(SimDesktopTest, DragsMoveWindowsByTheTitleBarAndFramesCanBeSet) {
  p.events->post(MouseEvent{MouseEventType::leftMouseDown, 700, 150});  // Counter's title bar
  for (int i = 1; i <= 10; ++i) {
    p.events->post(MouseEvent{MouseEventType::leftMouseDragged, 700.0 + 10 * i, 150.0 + 5 * i});
  }
  p.events->post(MouseEvent{MouseEventType::leftMouseUp, 800, 200});
  EXPECT_EQ(desktop->windowFrame(sim::counterWindowID), (sim::SimRect{740, 190, 320, 240}));
  p.events->post(ScrollWheelEvent{ScrollUnit::pixel, 3, -2, 0});
  EXPECT_EQ(std::get<ScrollWheelEvent>(desktop->postedEvents().back()).wheel2, -2);

  auto& ax = *p.accessibility;
  auto clock = window(sim::clockPID, sim::clockWindowID);
  EXPECT_EQ(ax.setAttributeValue(clock, ax::position, AXPoint{505, -16}), AXError::success);
  EXPECT_EQ(ax.setAttributeValue(clock, ax::size, AXSize{430, 932}), AXError::success);
  EXPECT_EQ(ax.setAttributeValue(clock, ax::size, AXPoint{1, 1}), AXError::illegalArgument);
  EXPECT_EQ(ax.setAttributeValue(clock, ax::title, std::string("x")), AXError::attributeUnsupported);
  EXPECT_EQ(p.windowServer->copyWindowList()->at(3).bounds, (WindowBounds{505, -16, 430, 932}));
  EXPECT_EQ(desktop->renderWindow(sim::clockWindowID)->width, (430 + 32) * 2u);
}

TEST_F(SimDesktopTest, CapturedBufferHasATransparentBorderAndCropsToTheFrame) {
  auto buffer = desktop->renderWindow(sim::notesWindowID).value();
  EXPECT_EQ(buffer.width, (480 + 32) * 2u);
  EXPECT_EQ(buffer.height, (320 + 32) * 2u);
  EXPECT_EQ(buffer.bytesPerRow, buffer.width * 4);
  auto alpha = [&](int x, int y) { return buffer.data[y * buffer.bytesPerRow + x * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_GT(alpha(31, 40), 0);  // shadow
  EXPECT_LT(alpha(31, 40), 200);
  EXPECT_EQ(alpha(32, 32), 255);
  // The content found by sampling is exactly the window, at scale 2.
  EXPECT_EQ(contentRect(buffer), (Rect{32, 32, 960, 640}));
  // The title is drawn: dark pixels in the title bar.
  bool dark = false;
  for (int y = 32; y < 32 + 48; ++y) {
    for (int x = 32; x < 32 + 200; ++x) dark |= buffer.data[y * buffer.bytesPerRow + x * 4] < 0x40;
  }
  EXPECT_TRUE(dark);
}

// Collects the samples of one stream.
struct Frames {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::shared_ptr<const PixelBuffer>> buffers;
  std::vector<std::string> threadNames;
  std::optional<CaptureServiceError> stopped;

  StreamCallbacks callbacks() {
    return {[this](const CaptureSample& sample) {
              char name[32] = {};
              pthread_getname_np(pthread_self(), name, sizeof name);
              std::lock_guard lock(mutex);
              times.push_back(std::chrono::steady_clock::now());
              buffers.push_back(sample.pixelBuffer);
              threadNames.push_back(name);
              cv.notify_all();
            },
            [this](const CaptureServiceError& error) {
              std::lock_guard lock(mutex);
              stopped = error;
              cv.notify_all();
            }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return times.size() >= n; });
  }
};

StreamConfiguration configuration(int fps) {
  return {FrameInterval{1, fps}, 3, PixelFormat::bgra8, true};
}

// A change of the rate alone.
StreamConfiguration rate(int fps) {
  StreamConfiguration change;
  change.minimumFrameInterval = FrameInterval{1, fps};
  return change;
}

ShareableWindow shareable(CaptureService& capture, std::uint32_t id) {
  for (const auto& w : capture.shareableWindows()) {
    if (w.windowID == id) return w;
  }
  throw std::runtime_error("not listed");
}

TEST_F(SimDesktopTest, CaptureSendsAFirstFrameThenOnlyChanges) {
  auto counter = shareable(*p.capture, sim::counterWindowID);
  EXPECT_EQ(counter.owningApplicationName, "Counter");
  EXPECT_EQ(counter.width, 320);
  Frames frames;
  auto stream = p.capture->createStream(counter, configuration(20), "com.corvane.capture.102", frames.callbacks());
  EXPECT_EQ(frames.count(), 0u);  // nothing before start
  stream->start();
  ASSERT_TRUE(frames.waitFor(1));
  EXPECT_EQ(frames.buffers[0]->width, (320 + 32) * 2u);
  EXPECT_EQ(frames.threadNames[0], "ane.capture.102");  // the label's last 15 characters
  EXPECT_FALSE(frames.waitFor(2, 300ms));  // idle window: no more frames

  desktop->performAction(children(window(sim::counterPID, sim::counterWindowID))[1], ax::pressAction);
  ASSERT_TRUE(frames.waitFor(2));
  EXPECT_NE(frames.buffers[0]->data, frames.buffers[1]->data);
  EXPECT_EQ(*frames.buffers[1], *desktop->renderWindow(sim::counterWindowID));
  EXPECT_THROW(stream->start(), CaptureServiceError);
}

TEST_F(SimDesktopTest, ClockStreamRunsAtItsRateAndRateZeroPauses) {
  Frames frames;
  auto stream = p.capture->createStream(shareable(*p.capture, sim::clockWindowID), configuration(20),
                                        "com.corvane.capture.103", frames.callbacks());
  stream->start();
  ASSERT_TRUE(frames.waitFor(5));
  {
    std::lock_guard lock(frames.mutex);
    for (std::size_t i = 1; i < frames.times.size(); ++i) {
      EXPECT_GE(frames.times[i] - frames.times[i - 1], 45ms) << "frame " << i;
    }
  }
  stream->updateConfiguration(rate(0));
  auto paused = frames.count();
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(frames.count(), paused + 1);  // at most the frame being delivered meanwhile
  paused = frames.count();
  stream->updateConfiguration(rate(20));
  EXPECT_TRUE(frames.waitFor(paused + 2));
}

TEST_F(SimDesktopTest, AStreamStartedAtRateZeroSendsNothing) {
  Frames frames;
  auto stream = p.capture->createStream(shareable(*p.capture, sim::clockWindowID), configuration(0),
                                        "com.corvane.capture.103", frames.callbacks());
  stream->start();
  EXPECT_FALSE(frames.waitFor(1, 200ms));
  stream->updateConfiguration(rate(10));
  EXPECT_TRUE(frames.waitFor(1));
}

TEST_F(SimDesktopTest, CaptureFailuresCanBeInjected) {
  auto counter = shareable(*p.capture, sim::counterWindowID);

  desktop->setShareableContentError(CaptureServiceError(-3805, "no content"));
  EXPECT_THROW(p.capture->shareableWindows(), CaptureServiceError);
  desktop->setShareableContentError(std::nullopt);
  EXPECT_NO_THROW(p.capture->shareableWindows());

  Frames failed;
  desktop->failNextStreamStart(CaptureServiceError(-3812, "start failed"));
  auto first = p.capture->createStream(counter, configuration(20), "com.corvane.capture.102", failed.callbacks());
  try {
    first->start();
    ADD_FAILURE() << "start should fail";
  } catch (const CaptureServiceError& error) {
    EXPECT_EQ(error.code(), -3812);
  }
  EXPECT_FALSE(failed.waitFor(1, 100ms));

  // Only the next start fails; a stopped stream sends nothing more and
  // refuses rate changes.
  Frames frames;
  auto stream = p.capture->createStream(counter, configuration(20), "com.corvane.capture.102", frames.callbacks());
  stream->start();
  ASSERT_TRUE(frames.waitFor(1));
  desktop->stopStreams(sim::counterWindowID, CaptureServiceError(-3821, "stopped by the system"));
  {
    std::unique_lock lock(frames.mutex);
    ASSERT_TRUE(frames.cv.wait_for(lock, 5s, [&] { return frames.stopped.has_value(); }));
    EXPECT_EQ(frames.stopped->code(), -3821);
  }
  desktop->performAction(children(window(sim::counterPID, sim::counterWindowID))[1], ax::pressAction);
  EXPECT_FALSE(frames.waitFor(2, 200ms));
  EXPECT_THROW(stream->updateConfiguration(configuration(2)), CaptureServiceError);

  desktop->setScreenCaptureGranted(false);
  EXPECT_FALSE(p.permissions->screenCapturePreflight());
  EXPECT_THROW(p.capture->shareableWindows(), CaptureServiceError);
}

TEST_F(SimDesktopTest, StreamsStopCleanlyWithTheirDesktop) {
  for (int i = 0; i < 5; ++i) {
    auto local = SimDesktop::create();
    Frames frames;
    auto stream = local->createStream(shareable(*local, sim::clockWindowID), configuration(60),
                                      "com.corvane.capture.103", frames.callbacks());
    stream->start();
    ASSERT_TRUE(frames.waitFor(1));
    stream.reset();  // joins: no callback runs after this
    auto delivered = frames.count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(frames.count(), delivered);
  }
}

TEST_F(SimDesktopTest, AccessibilityFailuresCanBeInjected) {
  auto& ax = *p.accessibility;
  auto increment = children(window(sim::counterPID, sim::counterWindowID))[1];

  desktop->setAttributeError("AXTitle", AXError::cannotComplete);
  EXPECT_EQ(ax.copyAttributeValue(increment, ax::title), (AXAttributeResult{AXError::cannotComplete, std::nullopt}));
  EXPECT_EQ(readString(ax, increment, ax::title), std::nullopt);
  desktop->setAttributeError("AXTitle", AXError::success);
  EXPECT_EQ(readString(ax, increment, ax::title), "Increment");

  desktop->setActionError("AXPress", AXError::cannotComplete);
  EXPECT_EQ(ax.performAction(increment, ax::pressAction), AXError::cannotComplete);
  EXPECT_EQ(desktop->count(), 0);
  desktop->setActionError("AXPress", AXError::success);
  EXPECT_EQ(ax.performAction(increment, ax::pressAction), AXError::success);
  EXPECT_EQ(desktop->count(), 1);

  desktop->setAccessibilityTrusted(false);
  EXPECT_FALSE(ax.isProcessTrusted());
  EXPECT_FALSE(p.permissions->accessibilityTrusted());
  EXPECT_EQ(ax.copyAttributeValue(increment, ax::role).error, AXError::notTrusted);
  EXPECT_EQ(ax.performAction(increment, ax::pressAction), AXError::notTrusted);
}

TEST_F(SimDesktopTest, AcceptAlertIsAnsweredFromTheEnvironmentOnTheDesktopsThread) {
  const struct {
    std::optional<std::string> setting;
    AlertAnswer answer;
  } cases[] = {{"accept", AlertAnswer::accept},
               {"acceptAndTrust", AlertAnswer::acceptAndTrust},
               {"deny", AlertAnswer::deny},
               {"yes", AlertAnswer::deny},
               {std::nullopt, AlertAnswer::deny}};
  for (const auto& c : cases) {
    desktop->setEnvironment("CORVANE_SIM_PROMPT_ANSWER", c.setting);
    std::promise<std::pair<AlertAnswer, std::thread::id>> answered;
    p.dialog->showAcceptAlert({"Connection Request", "Phone wants to connect."}, [&](AlertAnswer answer) {
      answered.set_value({answer, std::this_thread::get_id()});
    });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [answer, thread] = future.get();
    EXPECT_EQ(answer, c.answer) << c.setting.value_or("unset");
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_EQ(desktop->shownAlerts().size(), std::size(cases));
  EXPECT_EQ(desktop->shownAlerts()[0].messageText, "Connection Request");
}

TEST(PlatformFactory, BuildsTheSimulatedDesktopAndRefusesOthers) {
  auto p = makePlatform("sim", {{"corvane-agent", "--platform", "sim"}});
  EXPECT_EQ(p.name, "sim");
  ASSERT_TRUE(p.accessibility && p.events && p.windowServer && p.applications && p.screen && p.capture &&
              p.permissions && p.dialog && p.system);
  EXPECT_EQ(p.system->arguments().at(2), "sim");
  EXPECT_EQ(p.windowServer->copyWindowList()->size(), 6u);
  EXPECT_EQ(p.system->resourceDirectory().filename(), "corvane");
  EXPECT_TRUE(p.system->openURL("https://127.0.0.1:8000/"));
  EXPECT_THROW(makePlatform("x11"), PlatformUnavailable);
  EXPECT_THROW(makePlatform("amiga"), PlatformUnavailable);
}

}  // namespace
}  // namespace corvane::platform
