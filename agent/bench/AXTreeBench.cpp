// Cost of one accessibility poll of a window whose tree has 1,000 or 10,000
// elements and one changed title per pass: walk (serialize), make frames
// window-relative, diff against the previous tree, encode the delta message.
//
//  - BM_AXPollPass: the whole pass.
//  - BM_AXSerialize: the walk alone.
//  - BM_AXDiffEncode: diff + delta encoding of two ready AXNode trees.
//
// The elements live in a small in-memory accessibility service whose reads
// are a field lookup, so the figures are the agent's own cost; a desktop's
// accessibility service adds its own answer time per read on top.
// "per_node" is the time per element.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneAgent/AXDiffer.h"
#include "CorvaneAgent/AXSerializer.h"
#include "CorvaneAgent/AXTreePoller.h"
#include "CorvaneAgent/ProtocolMessages.h"
#include "platform/Accessibility.h"

namespace {

using namespace corvane;
namespace ax = platform::ax;

struct BenchElement : platform::AXElement {
  std::string role;
  std::optional<std::string> title;
  std::optional<std::string> identifier;
  std::optional<std::string> value;
  platform::AXPoint position;
  platform::AXSize size;
  platform::AXElementList children;
};

class BenchAccessibility : public platform::AccessibilityService {
 public:
  bool isProcessTrusted() override { return true; }
  platform::AXElementRef applicationElement(std::int64_t) override { return nullptr; }

  platform::AXAttributeResult copyAttributeValue(const platform::AXElementRef& ref,
                                                 std::string_view attribute) override {
    const auto* element = static_cast<const BenchElement*>(ref.get());
    auto some = [](platform::AXAttributeValue v) {
      return platform::AXAttributeResult{platform::AXError::success, std::move(v)};
    };
    auto optional = [&](const std::optional<std::string>& text) {
      return text ? some(*text) : none();
    };
    if (attribute == ax::role) return some(element->role);
    if (attribute == ax::title) return optional(element->title);
    if (attribute == ax::identifier) return optional(element->identifier);
    if (attribute == ax::value) return optional(element->value);
    if (attribute == ax::enabled) return some(true);
    if (attribute == ax::focused) return some(false);
    if (attribute == ax::position) return some(element->position);
    if (attribute == ax::size) return some(element->size);
    if (attribute == ax::children) return some(element->children);
    return none();
  }
  platform::AXError setAttributeValue(const platform::AXElementRef&, std::string_view,
                                      const platform::AXAttributeValue&) override {
    return platform::AXError::attributeUnsupported;
  }
  platform::AXActionNamesResult copyActionNames(const platform::AXElementRef& ref) override {
    const auto* element = static_cast<const BenchElement*>(ref.get());
    if (element->role == "AXButton") return {platform::AXError::success, {"AXPress", "AXShowMenu"}};
    return {platform::AXError::actionUnsupported, {}};
  }
  platform::AXError performAction(const platform::AXElementRef&, std::string_view) override {
    return platform::AXError::success;
  }
  std::uint32_t windowNumber(const platform::AXElementRef&) override { return 0; }

 private:
  static platform::AXAttributeResult none() { return {platform::AXError::noValue, std::nullopt}; }
};

// A window of `count` elements, ten children per element, breadth first, so
// 10,000 elements reach depth 4 (inside the default depth limit of 5).
struct BenchWindow {
  std::shared_ptr<BenchElement> root;
  std::shared_ptr<BenchElement> changing;  // the element whose title changes

  explicit BenchWindow(int count) {
    static const char* const roles[] = {"AXGroup", "AXButton", "AXStaticText", "AXTextField", "AXRow"};
    std::vector<std::shared_ptr<BenchElement>> all;
    all.reserve(static_cast<std::size_t>(count));
    root = std::make_shared<BenchElement>();
    root->role = "AXWindow";
    root->title = "Quarterly Report";
    root->size = {1440, 900};
    all.push_back(root);
    for (int i = 1; i < count; ++i) {
      auto element = std::make_shared<BenchElement>();
      element->role = roles[i % 5];
      if (i % 5 == 1 || i % 5 == 2) element->title = "Item " + std::to_string(i);
      if (i % 5 == 3) element->value = "text " + std::to_string(i);
      if (i % 17 == 0) element->identifier = "id-" + std::to_string(i);
      element->position = {100.0 + i % 97, 50.0 + i % 89};
      element->size = {80, 20.5};
      all[static_cast<std::size_t>((i - 1) / 10)]->children.push_back(element);
      all.push_back(element);
    }
    changing = all[all.size() / 2];
    changing->title = "A";
  }

  void toggleTitle() { changing->title = changing->title == "A" ? "B" : "A"; }
};

constexpr std::int64_t kWindowID = 4242;
constexpr std::int64_t kDepthLimit = 5;

AXNode walk(BenchAccessibility& service, const BenchWindow& window) {
  AXElementMap map;
  AXNode tree = AXSerializer(service).serializeWindow(window.root, kWindowID, kDepthLimit, map);
  return AXTreePoller::convertToWindowRelative(std::move(tree), 100, 50);
}

std::string encodeDelta(std::vector<AXDeltaChange> changes, std::int64_t seq) {
  return encodeJSON(ServerMessage{ServerMessage::AXTreeDelta{kWindowID, seq, 1'700'000'000'000, std::move(changes)}});
}

void setCounters(benchmark::State& state, std::size_t changes) {
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.counters["changes"] = static_cast<double>(changes);
}

void BM_AXPollPass(benchmark::State& state) {
  BenchAccessibility service;
  BenchWindow window(static_cast<int>(state.range(0)));
  AXNode previous = walk(service, window);
  std::size_t changes = 0;
  std::int64_t seq = 0;
  for (auto _ : state) {
    window.toggleTitle();
    AXNode current = walk(service, window);
    std::vector<AXDeltaChange> delta = AXDiffer::diff(previous, current);
    changes = delta.size();
    std::string json = encodeDelta(std::move(delta), ++seq);
    benchmark::DoNotOptimize(json.data());
    previous = std::move(current);
  }
  setCounters(state, changes);
}

void BM_AXSerialize(benchmark::State& state) {
  BenchAccessibility service;
  BenchWindow window(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    AXNode tree = walk(service, window);
    benchmark::DoNotOptimize(tree.children.data());
  }
  setCounters(state, 0);
}

void BM_AXDiffEncode(benchmark::State& state) {
  BenchAccessibility service;
  BenchWindow window(static_cast<int>(state.range(0)));
  AXNode before = walk(service, window);
  window.toggleTitle();
  AXNode after = walk(service, window);
  std::size_t changes = 0;
  std::int64_t seq = 0;
  for (auto _ : state) {
    std::vector<AXDeltaChange> delta = AXDiffer::diff(before, after);
    changes = delta.size();
    std::string json = encodeDelta(std::move(delta), ++seq);
    benchmark::DoNotOptimize(json.data());
  }
  setCounters(state, changes);
}

}  // namespace

BENCHMARK(BM_AXPollPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AXSerialize)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AXDiffEncode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
