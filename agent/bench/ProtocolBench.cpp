// Cost of the protocol's JSON coding.
//
//  - Encoding an accessibility snapshot of 1,000 and 10,000 nodes, next to a
//    bare rapidjson::Writer that writes the same tree with the same keys in
//    the same order and no checks at all; the encoder is meant to stay within
//    0.8x of that writer. BM_SnapshotEncodeOursVsBare times both paths
//    alternately in one loop and reports ours_over_bare = bare time / our time.
//  - Decoding one realistic message of every client message kind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace {

using corvane::AXNode;
using corvane::AXValue;
using corvane::ClientMessage;
using corvane::ServerMessage;

// ---- a deterministic, realistic accessibility tree -------------------------

class TreeBuilder {
 public:
  AXNode build(int nodeCount) {
    AXNode root = makeNode("AXWindow", 0);
    root.title = "Quarterly Report.numbers — Edited";
    root.actions = {"AXRaise", "AXShowMenu", "AXScrollToVisible"};
    root.frame = {120.5, 64.25, 1440.5, 900.75};
    fill(root, 0, nodeCount - 1);
    return root;
  }

 private:
  static constexpr int kMaxDepth = 7;

  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

  // Ids are "ax-" and six hex digits; the odd multiplier is a bijection on
  // 24 bits, so ids are unique and look scattered.
  std::string nextId() {
    char text[16];
    std::snprintf(text, sizeof text, "ax-%06x", (serial_++ * 2654435761u) & 0xFFFFFFu);
    return text;
  }

  AXNode makeNode(std::string role, int depth) {
    AXNode node;
    node.id = nextId();
    node.role = std::move(role);
    node.enabled = next() % 10 != 0;
    node.focused = false;
    // Never integral, and exact in binary, so that every writer of doubles
    // prints them the same way.
    double x = 0.25 * (2 * (next() % 2400) + 1);
    double y = 30.5 + (next() % 800);
    node.frame = {x, y, 40.5 + (next() % 300), 18.25 + depth * 2.5};
    return node;
  }

  void decorateLeaf(AXNode& node) {
    static constexpr std::string_view kLabels[] = {
        "Save", "Cancel", "Revenue", "Q3 total", "Search", "Name", "Due date", "Share"};
    std::string_view label = kLabels[next() % std::size(kLabels)];
    switch (next() % 6) {
      case 0:
      case 1:
        node.role = "AXStaticText";
        node.value = AXValue::string(std::string(label) + " " + std::to_string(next() % 1000));
        break;
      case 2:
        node.role = "AXButton";
        node.title = std::string(label);
        node.description = std::string(label) + " button";
        node.actions = {"AXPress", "AXShowMenu", "AXScrollToVisible"};
        break;
      case 3:
        node.role = "AXCheckBox";
        node.title = std::string(label);
        node.value = AXValue::boolean(next() % 2 == 0);
        node.actions = {"AXPress", "AXShowMenu", "AXScrollToVisible", "AXShowDefaultUI"};
        break;
      case 4:
        node.role = "AXSlider";
        node.title = "Zoom";
        node.value = AXValue::number(0.015625 * (2 * (next() % 320) + 1));
        node.actions = {"AXIncrement", "AXDecrement", "AXShowMenu", "AXScrollToVisible",
                        "AXPress"};
        break;
      default:
        node.role = "AXTextField";
        node.subrole = "AXSearchField";
        node.title = std::string(label);
        node.value = AXValue::string("quarterly \"draft\" notes");
        node.actions = {"AXConfirm", "AXShowMenu", "AXScrollToVisible", "AXRaise"};
        break;
    }
    // Now and then the depth limit stopped the walk at an element with children.
    if (next() % 40 == 0) {
      node.childCount = 3;
      node.truncated = true;
    }
  }

  // Gives `parent` a subtree of exactly `budget` more nodes.
  void fill(AXNode& parent, int depth, int budget) {
    static constexpr std::string_view kContainers[] = {"AXGroup", "AXScrollArea", "AXToolbar",
                                                       "AXSplitGroup", "AXGroup", "AXList"};
    if (budget <= 0) return;
    int levelsLeft = kMaxDepth - depth;
    int fanout = budget;
    if (levelsLeft > 1) {
      // About budget^(1/levelsLeft) children, so the tree ends near kMaxDepth.
      fanout = 1;
      while (fanout < budget) {
        long long reach = 1;
        for (int i = 0; i < levelsLeft && reach <= budget; ++i) reach *= fanout + 1;
        if (reach > budget) break;
        ++fanout;
      }
      fanout = std::min(budget, fanout + static_cast<int>(next() % 3));
    }
    int remaining = budget - fanout;
    for (int i = 0; i < fanout; ++i) {
      int share = remaining / (fanout - i);
      remaining -= share;
      if (share == 0) {
        AXNode leaf = makeNode("AXStaticText", depth + 1);
        decorateLeaf(leaf);
        parent.children.push_back(std::move(leaf));
      } else {
        AXNode group = makeNode(std::string(kContainers[next() % std::size(kContainers)]), depth + 1);
        if (next() % 3 == 0) group.description = "Sidebar section";
        fill(group, depth + 1, share);
        parent.children.push_back(std::move(group));
      }
    }
    parent.childCount = static_cast<std::int64_t>(parent.children.size());
  }

  std::uint32_t state_ = 0x5eed;
  std::uint32_t serial_ = 1;
};

struct TreeShape {
  int nodes = 0;
  int depth = 0;
};

TreeShape shapeOf(const AXNode& node, int depth = 1) {
  TreeShape shape{1, depth};
  for (const AXNode& child : node.children) {
    TreeShape sub = shapeOf(child, depth + 1);
    shape.nodes += sub.nodes;
    shape.depth = std::max(shape.depth, sub.depth);
  }
  return shape;
}

const ServerMessage& snapshot(int nodeCount) {
  static const ServerMessage small{
      ServerMessage::AXTreeSnapshot{4242, 17, 1717171717000, TreeBuilder().build(1000)}};
  static const ServerMessage large{
      ServerMessage::AXTreeSnapshot{4242, 18, 1717171718000, TreeBuilder().build(10000)}};
  return nodeCount == 1000 ? small : large;
}

// ---- the bare-writer baseline ----------------------------------------------

using BareWriter = rapidjson::Writer<rapidjson::StringBuffer>;

template <std::size_t N>
void bareKey(BareWriter& w, const char (&name)[N]) {
  w.Key(name, N - 1);
}

void bareString(BareWriter& w, const std::string& text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void bareWrite(BareWriter& w, const AXNode& node) {
  w.StartObject();
  bareKey(w, "id");
  bareString(w, node.id);
  bareKey(w, "role");
  bareString(w, node.role);
  if (node.subrole) {
    bareKey(w, "subrole");
    bareString(w, *node.subrole);
  }
  if (node.title) {
    bareKey(w, "title");
    bareString(w, *node.title);
  }
  if (node.value) {
    bareKey(w, "value");
    if (const auto* text = std::get_if<std::string>(&node.value->payload)) {
      bareString(w, *text);
    } else if (const auto* number = std::get_if<double>(&node.value->payload)) {
      w.Double(*number);
    } else {
      w.Bool(std::get<bool>(node.value->payload));
    }
  }
  if (node.description) {
    bareKey(w, "description");
    bareString(w, *node.description);
  }
  bareKey(w, "enabled");
  w.Bool(node.enabled);
  bareKey(w, "focused");
  w.Bool(node.focused);
  bareKey(w, "frame");
  w.StartObject();
  bareKey(w, "x");
  w.Double(node.frame.x);
  bareKey(w, "y");
  w.Double(node.frame.y);
  bareKey(w, "width");
  w.Double(node.frame.width);
  bareKey(w, "height");
  w.Double(node.frame.height);
  w.EndObject();
  bareKey(w, "actions");
  w.StartArray();
  for (const std::string& action : node.actions) bareString(w, action);
  w.EndArray();
  bareKey(w, "children");
  w.StartArray();
  for (const AXNode& child : node.children) bareWrite(w, child);
  w.EndArray();
  bareKey(w, "childCount");
  w.Int64(node.childCount);
  bareKey(w, "truncated");
  w.Bool(node.truncated);
  w.EndObject();
}

void bareWrite(BareWriter& w, const ServerMessage& message) {
  const auto& snapshot = std::get<ServerMessage::AXTreeSnapshot>(message.kind);
  w.StartObject();
  bareKey(w, "type");
  w.String("axTreeSnapshot", 14);
  bareKey(w, "windowID");
  w.Int64(snapshot.windowID);
  bareKey(w, "seq");
  w.Int64(snapshot.seq);
  bareKey(w, "timestamp");
  w.Int64(snapshot.timestamp);
  bareKey(w, "tree");
  bareWrite(w, snapshot.tree);
  w.EndObject();
}

std::string bareJSON(const ServerMessage& message) {
  rapidjson::StringBuffer buffer;
  BareWriter writer(buffer);
  bareWrite(writer, message);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Returns the size of the JSON text written.
std::size_t encodeBare(const ServerMessage& message) {
  rapidjson::StringBuffer buffer;
  BareWriter writer(buffer);
  bareWrite(writer, message);
  benchmark::DoNotOptimize(buffer.GetString());
  return buffer.GetSize();
}

std::size_t encodeOurs(const ServerMessage& message) {
  std::string json = corvane::encodeJSON(message);
  benchmark::DoNotOptimize(json.data());
  return json.size();
}

// ---- encoding benchmarks ---------------------------------------------------

template <std::size_t (*Encode)(const ServerMessage&)>
void BM_SnapshotEncode(benchmark::State& state) {
  const ServerMessage& message = snapshot(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = Encode(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_SnapshotEncodeOurs(benchmark::State& state) { BM_SnapshotEncode<encodeOurs>(state); }
void BM_SnapshotEncodeBareWriter(benchmark::State& state) { BM_SnapshotEncode<encodeBare>(state); }

// CPU time of the calling thread, so that time the machine spends on other
// processes does not count against either path.
std::int64_t threadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Both paths, alternately, in one loop: a slow phase of the machine hits both
// alike, and which runs first alternates so neither always gets warm caches.
void BM_SnapshotEncodeOursVsBare(benchmark::State& state) {
  const ServerMessage& message = snapshot(static_cast<int>(state.range(0)));
  std::int64_t ours = 0;
  std::int64_t bare = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool runOurs = (turn == 0) == oursFirst;
      std::int64_t start = threadCpuNanos();
      benchmark::DoNotOptimize(runOurs ? encodeOurs(message) : encodeBare(message));
      (runOurs ? ours : bare) += threadCpuNanos() - start;
    }
    oursFirst = !oursFirst;
  }
  state.counters["ours_over_bare"] =
      ours == 0 ? 0.0 : static_cast<double>(bare) / static_cast<double>(ours);
}

BENCHMARK(BM_SnapshotEncodeOurs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotEncodeBareWriter)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotEncodeOursVsBare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- decoding benchmarks ---------------------------------------------------

struct ClientSample {
  std::string_view type;
  std::string_view json;
};

// One realistic message of every client kind, as a phone's browser sends it.
constexpr ClientSample kClientSamples[] = {
    {"auth", R"({"type":"auth","token":"3f9c2a7be41d4c0e9a1f6b2d8c7e5a40b19d3e6f2a8c4b7d"})"},
    {"inputAction",
     R"({"type":"inputAction","action":"AXPress","elementId":"ax-4f2a9c","windowId":4242})"},
    {"resumeSession",
     R"({"type":"resumeSession","token":"3f9c2a7be41d4c0e9a1f6b2d8c7e5a40b19d3e6f2a8c4b7d","lastSeq":1832})"},
    {"windowFocus", R"({"type":"windowFocus","windowId":4242})"},
    {"windowResize", R"({"type":"windowResize","windowId":4242})"},
    {"windowRestore", R"({"type":"windowRestore","windowId":4242})"},
    {"keystroke", R"({"type":"keystroke","keyCode":36,"modifiers":["command","shift"]})"},
    {"typeText", R"({"type":"typeText","text":"Meeting moved to 3pm \u2014 see you there"})"},
    {"click", R"({"type":"click","windowId":4242,"x":312.5,"y":188.25})"},
    {"doubleClick", R"({"type":"doubleClick","windowId":4242,"x":96.75,"y":402.5})"},
    {"rightClick", R"({"type":"rightClick","windowId":4242,"x":640.5,"y":21.25})"},
    {"scroll",
     R"({"type":"scroll","windowId":4242,"x":500.5,"y":300.25,"deltaX":0,"deltaY":-120.5})"},
    {"drag",
     R"({"type":"drag","windowId":4242,"startX":100.5,"startY":200.25,"endX":420.75,"endY":210.5})"},
    {"ack", R"({"type":"ack","lastFrameSeq":90210,"echoTimestamp":1717171717123})"},
    {"streamControl", R"({"type":"streamControl","action":"pause"})"},
    {"heartbeat", R"({"type":"heartbeat"})"},
    {"connectionRequest",
     R"({"type":"connectionRequest","clientId":"c6a1e0d2-7b3f-4e8a-9c5d-2f1b0a9e8d7c","clientName":"Ana's iPhone","pin":"482913"})"},
};

void BM_DecodeClientMessage(benchmark::State& state, std::string_view json) {
  for (auto _ : state) {
    ClientMessage message = corvane::decodeClientMessage(json);
    benchmark::DoNotOptimize(message);
  }
}

// A benchmark of a sample that does not decode, or decodes to another kind,
// would measure the error path; stop before measuring anything.
void checkSamples() {
  static_assert(std::size(kClientSamples) == std::variant_size_v<ClientMessage::Kind>);
  for (const ClientSample& sample : kClientSamples) {
    try {
      if (corvane::decodeClientMessage(sample.json).type() != sample.type) {
        std::fprintf(stderr, "sample %.*s decodes to another kind\n",
                     static_cast<int>(sample.type.size()), sample.type.data());
        std::exit(1);
      }
    } catch (const corvane::DecodingError& error) {
      std::fprintf(stderr, "sample %.*s does not decode: %s\n",
                   static_cast<int>(sample.type.size()), sample.type.data(), error.what());
      std::exit(1);
    }
  }
  for (int nodes : {1000, 10000}) {
    TreeShape shape = shapeOf(std::get<ServerMessage::AXTreeSnapshot>(snapshot(nodes).kind).tree);
    if (shape.nodes != nodes || shape.depth < 5 || shape.depth > 8) {
      std::fprintf(stderr, "tree of %d nodes came out with %d nodes, depth %d\n", nodes,
                   shape.nodes, shape.depth);
      std::exit(1);
    }
    // The baseline must do the same work: same text, byte for byte.
    if (corvane::encodeJSON(snapshot(nodes)) != bareJSON(snapshot(nodes))) {
      std::fprintf(stderr, "bare writer's text of %d nodes differs from ours\n", nodes);
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  checkSamples();
  for (const ClientSample& sample : kClientSamples) {
    std::string name = "BM_DecodeClientMessage/" + std::string(sample.type);
    benchmark::RegisterBenchmark(name.c_str(), BM_DecodeClientMessage, sample.json)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
