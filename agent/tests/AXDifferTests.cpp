#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "CorvaneAgent/AXDiffer.h"

namespace corvane {
namespace {

AXNode node(std::string id, std::string role, std::vector<AXNode> children = {}) {
  AXNode result;
  result.id = std::move(id);
  result.role = std::move(role);
  result.enabled = true;
  result.frame = {10, 20, 100, 30};
  result.actions = {"AXPress"};
  result.childCount = static_cast<std::int64_t>(children.size());
  result.children = std::move(children);
  return result;
}

// root
// ├── ax-a (button "OK")
// └── ax-g (group)
//     └── ax-t (text field, value "hello")
AXNode window() {
  AXNode ok = node("ax-a", "AXButton");
  ok.title = "OK";
  AXNode text = node("ax-t", "AXTextField");
  text.value = AXValue::string("hello");
  return node("ax-r", "AXWindow", {ok, node("ax-g", "AXGroup", {text})});
}

const AXDeltaChange::Update& onlyUpdate(const std::vector<AXDeltaChange>& changes) {
  static const AXDeltaChange::Update none;
  if (changes.size() != 1 || !std::holds_alternative<AXDeltaChange::Update>(changes[0].kind)) {
    ADD_FAILURE() << "expected exactly one update, got " << changes.size() << " changes";
    return none;
  }
  return std::get<AXDeltaChange::Update>(changes[0].kind);
}

TEST(AXDiffer, EqualTreesGiveNoChanges) {
  EXPECT_TRUE(AXDiffer::diff(window(), window()).empty());
  AXNode leaf = node("ax-r", "AXWindow");
  EXPECT_TRUE(AXDiffer::diff(leaf, leaf).empty());
}

// One edit of the text field (ax-t) per row, and the field map it must give.
TEST(AXDiffer, FieldMapReportsOnlyTheSixDisplayedFields) {
  struct Case {
    const char* name;
    void (*edit)(AXNode&);
    std::map<std::string, AXValue> expected;
  };
  const std::vector<Case> cases = {
      {"title added", [](AXNode& n) { n.title = "Name"; }, {{"title", AXValue::string("Name")}}},
      {"empty title is a present value", [](AXNode& n) { n.title = ""; }, {{"title", AXValue::string("")}}},
      {"value edited", [](AXNode& n) { n.value = AXValue::string("hello!"); },
       {{"value", AXValue::string("hello!")}}},
      {"value becomes absent", [](AXNode& n) { n.value.reset(); }, {}},
      {"value changes case", [](AXNode& n) { n.value = AXValue::number(1); }, {{"value", AXValue::number(1)}}},
      {"description added", [](AXNode& n) { n.description = "d"; }, {{"description", AXValue::string("d")}}},
      {"disabled", [](AXNode& n) { n.enabled = false; }, {{"enabled", AXValue::boolean(false)}}},
      {"focused", [](AXNode& n) { n.focused = true; }, {{"focused", AXValue::boolean(true)}}},
      {"moved by half a point", [](AXNode& n) { n.frame.x += 0.5; },
       {{"frame", AXValue::string("10.5,20.0,100.0,30.0")}}},
      {"resized", [](AXNode& n) { n.frame.height = 31; }, {{"frame", AXValue::string("10.0,20.0,100.0,31.0")}}},
      {"not displayed fields", [](AXNode& n) {
         n.role = "AXTextArea";
         n.subrole = "AXSecureTextField";
         n.actions.clear();
         n.childCount = 4;
         n.truncated = true;
       }, {}},
      {"several at once", [](AXNode& n) {
         n.focused = true;
         n.value = AXValue::string("hello w");
         n.frame.width = 120;
       }, {{"focused", AXValue::boolean(true)},
           {"value", AXValue::string("hello w")},
           {"frame", AXValue::string("10.0,20.0,120.0,30.0")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AXNode after = window();
    c.edit(after.children[1].children[0]);
    std::vector<AXDeltaChange> changes = AXDiffer::diff(window(), after);
    if (c.expected.empty()) {
      EXPECT_TRUE(changes.empty());
    } else {
      const AXDeltaChange::Update& update = onlyUpdate(changes);
      EXPECT_EQ(update.id, "ax-t");
      EXPECT_EQ(update.fields, c.expected);
    }
  }
}

TEST(AXDiffer, TitleAndDescriptionThatDisappearAreNotReported) {
  AXNode before = window();
  before.children[0].description = "confirm";
  AXNode after = window();
  after.children[0].title.reset();
  EXPECT_TRUE(AXDiffer::diff(before, after).empty());
  // A value changing from the number 1 to the text "1" is a change.
  before.children[0].value = AXValue::number(1);
  after.children[0].value = AXValue::string("1");
  EXPECT_EQ(onlyUpdate(AXDiffer::diff(before, after)).fields,
            (std::map<std::string, AXValue>{{"value", AXValue::string("1")}}));
}

TEST(AXDiffer, FrameStringUsesShortestRoundTripForm) {
  const std::vector<std::pair<AXFrame, std::string>> cases = {
      {{12, 40.5, 100, 20}, "12.0,40.5,100.0,20.0"},
      {{0.1, -3, 0, -0.0}, "0.1,-3.0,0.0,-0.0"},
      {{1.0 / 3, 2560, 1e21, 1e-7}, "0.3333333333333333,2560.0,1e+21,1e-07"},
  };
  for (const auto& [frame, text] : cases) {
    EXPECT_EQ(AXDiffer::frameString(frame), text);
    // Every number reads back to the same double.
    double x = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(x, frame.x);
  }
}

TEST(AXDiffer, NewSubtreeArrivesAsOneFlatAddPerNode) {
  AXNode after = window();
  AXNode cell = node("ax-c", "AXCell", {node("ax-l", "AXStaticText")});
  after.children[1].children.push_back(node("ax-w", "AXRow", {cell}));
  after.children[1].childCount = 2;

  std::vector<AXDeltaChange> changes = AXDiffer::diff(window(), after);
  ASSERT_EQ(changes.size(), 3u);
  std::map<std::string, AXDeltaChange::Add> adds;
  for (const AXDeltaChange& change : changes) {
    ASSERT_TRUE(std::holds_alternative<AXDeltaChange::Add>(change.kind)) << encodeJSON(change);
    const auto& add = std::get<AXDeltaChange::Add>(change.kind);
    EXPECT_TRUE(add.node.children.empty());
    EXPECT_EQ(add.node.id, add.id);
    adds.emplace(add.id, add);
  }
  EXPECT_EQ(adds.at("ax-w").parentId, "ax-g");
  EXPECT_EQ(adds.at("ax-w").insertionIndex, 1);
  EXPECT_EQ(adds.at("ax-w").node.childCount, 1);
  EXPECT_EQ(adds.at("ax-c").parentId, "ax-w");
  EXPECT_EQ(adds.at("ax-l").parentId, "ax-c");
  EXPECT_EQ(adds.at("ax-l").insertionIndex, 0);
  EXPECT_EQ(adds.at("ax-l").node, AXDiffer::flatCopy(cell.children[0]));
  // The parent's childCount is not a displayed field: no update for ax-g.
}

TEST(AXDiffer, ChangedRootIdReplacesTheWholeTree) {
  AXNode after = window();
  after.id = "ax-R";
  after.children[0].id = "ax-A";
  std::vector<AXDeltaChange> changes = AXDiffer::diff(window(), after);

  std::vector<std::string> removed;
  std::vector<std::string> added;
  for (const AXDeltaChange& change : changes) {
    if (const auto* remove = std::get_if<AXDeltaChange::Remove>(&change.kind)) {
      EXPECT_TRUE(added.empty()) << "removals come first";
      removed.push_back(remove->id);
    } else if (const auto* add = std::get_if<AXDeltaChange::Add>(&change.kind)) {
      added.push_back(add->id);
      if (add->id == "ax-R") {
        EXPECT_EQ(add->parentId, "");
        EXPECT_EQ(add->insertionIndex, 0);
      }
    }
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"ax-r", "ax-a"}));
  EXPECT_EQ(added, (std::vector<std::string>{"ax-R", "ax-A"}));
  // ax-g and ax-t kept their ids and fields: nothing for them, although their
  // parent is new.
  EXPECT_EQ(changes.size(), 4u);
}

// A button inserted in front of a same-role sibling takes over the sibling's
// id; the sibling moves to a new id.
TEST(AXDiffer, ShiftedIdsGiveUpdatesAndOneAddAtTheEnd) {
  AXNode before = window();
  AXNode after = window();
  AXNode inserted = node("ax-a", "AXButton");
  inserted.title = "Cancel";
  inserted.frame.x = 0;
  AXNode shifted = after.children[0];
  shifted.id = "ax-a2";
  after.children = {inserted, shifted, after.children[1]};

  std::vector<AXDeltaChange> changes = AXDiffer::diff(before, after);
  ASSERT_EQ(changes.size(), 2u);
  const auto& add = std::get<AXDeltaChange::Add>(changes[0].kind);
  EXPECT_EQ(add.id, "ax-a2");
  EXPECT_EQ(add.parentId, "ax-r");
  EXPECT_EQ(add.insertionIndex, 1);
  EXPECT_EQ(add.node.title, std::optional<std::string>("OK"));
  const auto& update = std::get<AXDeltaChange::Update>(changes[1].kind);
  EXPECT_EQ(update.id, "ax-a");
  EXPECT_EQ(update.fields, (std::map<std::string, AXValue>{
                               {"title", AXValue::string("Cancel")},
                               {"frame", AXValue::string("0.0,20.0,100.0,30.0")}}));
}

TEST(AXDiffer, DuplicateIdsCountOnceAsTheLaterNodeInPreOrder) {
  AXNode first = node("ax-d", "AXButton");
  first.title = "first";
  AXNode second = node("ax-d", "AXButton");
  second.title = "second";
  AXNode tree = node("ax-r", "AXWindow", {first, node("ax-g", "AXGroup", {second})});

  AXFlatTree flat;
  flat.withIndexes = true;
  AXDiffer::flatten(tree, flat);
  EXPECT_EQ(flat.nodes.size(), 3u);
  EXPECT_EQ(flat.nodes.at("ax-d")->title, std::optional<std::string>("second"));
  EXPECT_EQ(flat.parents.at("ax-d"), "ax-g");
  EXPECT_EQ(flat.indexes.at("ax-d"), 0);
  EXPECT_FALSE(flat.parents.contains("ax-r"));

  // Against a tree holding only the first one, the later copy's title shows.
  AXNode before = node("ax-r", "AXWindow", {first, node("ax-g", "AXGroup")});
  std::vector<AXDeltaChange> changes = AXDiffer::diff(before, tree);
  EXPECT_EQ(onlyUpdate(changes).fields,
            (std::map<std::string, AXValue>{{"title", AXValue::string("second")}}));
}

TEST(AXDiffer, DeepTreesDoNotExhaustTheStack) {
  AXNode chain = node("ax-leaf", "AXGroup");
  for (int depth = 0; depth < 100000; ++depth) {
    AXNode parent = node("ax-" + std::to_string(depth), "AXGroup");
    parent.children.push_back(std::move(chain));
    chain = std::move(parent);
  }
  AXFlatTree flat;
  AXDiffer::flatten(chain, flat);
  EXPECT_EQ(flat.nodes.size(), 100001u);
  EXPECT_EQ(flat.parents.at("ax-leaf"), "ax-0");
  // Tearing the chain down recursively would itself overflow; unlink it.
  while (!chain.children.empty()) {
    AXNode child = std::move(chain.children[0]);
    chain = std::move(child);
  }
}

}  // namespace
}  // namespace corvane
