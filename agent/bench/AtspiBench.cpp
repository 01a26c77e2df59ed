// Cost of walking a real application's accessibility tree over the desktop's
// accessibility bus: the GTK demo application on a private virtual desktop,
// its window serialized whole (as one poll does) through the X11
// accessibility service.
//
//  - BM_AtspiWalkDemo: one walk; "per_node" is the wall-clock time per
//    element, "nodes" the size of the tree. Most of it is waiting for the
//    application's answers: about a dozen bus round trips per element.
//
// The desktop starts the first time the benchmark runs; without Xvfb or the
// accessibility bus the benchmark reports an error and measures nothing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "CorvaneAgent/AXSerializer.h"
#include "platform/x11/AtspiAccessibility.h"

// Last: it brings Xlib's macros.
#include "../tests/VirtualDesktop.h"

namespace {

using namespace corvane;
namespace ax = platform::ax;

struct DemoDesktop {
  std::unique_ptr<testing_support::VirtualDesktop> desktop;
  std::shared_ptr<platform::AccessibilityService> service;
  platform::AXElementRef window;
  std::string error;
};

// Switches the session's accessibility on, as an assistive program does.
bool enableAccessibility() {
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                        "variant:boolean:true", nullptr};
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

DemoDesktop& demoDesktop() {
  static DemoDesktop demo = [] {
    DemoDesktop d;
    try {
      d.desktop = std::make_unique<testing_support::VirtualDesktop>();
    } catch (const std::exception& e) {
      d.error = std::string("no virtual desktop: ") + e.what();
      return d;
    }
    if (!enableAccessibility()) {
      d.error = "cannot switch accessibility on";
      return d;
    }
    d.service = platform::x11::makeAtspiAccessibility({});
    pid_t pid = d.desktop->launch({CORVANE_DEMO_BINARY}, {"GSETTINGS_BACKEND=memory"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!d.window && std::chrono::steady_clock::now() < deadline) {
      auto windows = platform::readElements(*d.service, d.service->applicationElement(pid), ax::windows);
      if (windows && !windows->empty()) {
        d.window = windows->front();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!d.window) d.error = "the demo application's window did not appear on the accessibility bus";
    return d;
  }();
  return demo;
}

void BM_AtspiWalkDemo(benchmark::State& state) {
  DemoDesktop& demo = demoDesktop();
  if (!demo.window) {
    state.SkipWithError(demo.error.c_str());
    return;
  }
  AXSerializer serializer(*demo.service);
  std::size_t nodes = 0;
  for (auto _ : state) {
    AXElementMap elements;
    AXNode tree = serializer.serializeWindow(demo.window, 1, 20, elements);
    benchmark::DoNotOptimize(tree);
    nodes = elements.size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(nodes),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_AtspiWalkDemo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
