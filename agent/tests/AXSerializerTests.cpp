#include <gtest/gtest.h>

#include "AXTestTree.h"
#include "CorvaneAgent/AXSerializer.h"

namespace corvane {
namespace {

using testing::makeElement;
using testing::setChildren;
using testing::TestAccessibility;
using testing::TestElementRef;
namespace ax = platform::ax;

TEST(AXSerializer, ElementIdIsThePrefixOfTheSHA256OfThePath) {
  // Known digests: SHA-256("abc") = ba7816bf..., SHA-256("") = e3b0c442...
  EXPECT_EQ(AXSerializer::elementId("abc"), "ax-ba7816");
  EXPECT_EQ(AXSerializer::elementId(""), "ax-e3b0c4");
  EXPECT_EQ(AXSerializer::elementId("4242/AXWindow[0]").size(), 9u);

  EXPECT_EQ(AXSerializer::pathSegment("AXButton", 3, std::nullopt), "AXButton[3]");
  EXPECT_EQ(AXSerializer::pathSegment("AXButton", 3, std::string()), "AXButton[3]");
  EXPECT_EQ(AXSerializer::pathSegment("AXButton", 3, std::string("save")), "save");
}

// window 4242
// ├── AXButton "A"          4242/AXWindow[0]/AXButton[0]
// ├── AXTextField           4242/AXWindow[0]/AXTextField[0]
// ├── AXButton "B"          4242/AXWindow[0]/AXButton[1]
// │   └── AXImage           .../AXButton[1]/AXImage[0]
// └── AXButton, id "save"   4242/AXWindow[0]/save
struct Window {
  TestAccessibility service;
  TestElementRef root = makeElement("AXWindow", "Doc");
  TestElementRef a = makeElement("AXButton", "A");
  TestElementRef field = makeElement("AXTextField");
  TestElementRef b = makeElement("AXButton", "B");
  TestElementRef image = makeElement("AXImage");
  TestElementRef save = makeElement("AXButton", "Save");

  Window() {
    save->set(ax::identifier, std::string("save"));
    field->set(ax::identifier, std::string());
    setChildren(root, {a, field, b, save});
    setChildren(b, {image});
  }

  AXNode walk(std::int64_t depthLimit, AXElementMap& map) {
    return AXSerializer(service).serializeWindow(root, 4242, depthLimit, map);
  }
};

TEST(AXSerializer, IdsFollowRoleIndexesAndIdentifiers) {
  Window window;
  AXElementMap map;
  AXNode tree = window.walk(5, map);

  const std::string rootPath = "4242/AXWindow[0]";
  EXPECT_EQ(tree.id, AXSerializer::elementId(rootPath));
  ASSERT_EQ(tree.children.size(), 4u);
  EXPECT_EQ(tree.childCount, 4);
  EXPECT_FALSE(tree.truncated);
  EXPECT_EQ(tree.children[0].id, AXSerializer::elementId(rootPath + "/AXButton[0]"));
  EXPECT_EQ(tree.children[1].id, AXSerializer::elementId(rootPath + "/AXTextField[0]"));
  EXPECT_EQ(tree.children[2].id, AXSerializer::elementId(rootPath + "/AXButton[1]"));
  EXPECT_EQ(tree.children[2].children.at(0).id,
            AXSerializer::elementId(rootPath + "/AXButton[1]/AXImage[0]"));
  EXPECT_EQ(tree.children[3].id, AXSerializer::elementId(rootPath + "/save"));
  EXPECT_EQ(tree.children[3].title, std::optional<std::string>("Save"));

  // Every id names the element it was read from.
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.at(tree.id), window.root);
  EXPECT_EQ(map.at(tree.children[2].id), window.b);
  EXPECT_EQ(map.at(tree.children[2].children[0].id), window.image);

  // A button inserted in front shifts the unnamed buttons' ids (and their
  // descendants'), but not the one with an identifier.
  setChildren(window.root, {makeElement("AXButton", "New"), window.a, window.field, window.b, window.save});
  AXElementMap second;
  AXNode shifted = window.walk(5, second);
  EXPECT_EQ(shifted.children[1].id, tree.children[2].id);  // A now has B's old id
  EXPECT_EQ(second.at(tree.children[2].id), window.a);
  EXPECT_EQ(shifted.children[3].id, AXSerializer::elementId(rootPath + "/AXButton[2]"));
  EXPECT_EQ(shifted.children[3].children[0].id,
            AXSerializer::elementId(rootPath + "/AXButton[2]/AXImage[0]"));
  EXPECT_EQ(shifted.children[4].id, tree.children[3].id);
}

TEST(AXSerializer, DepthLimitCutsTheWalkAndMarksTruncation) {
  struct Case {
    std::int64_t limit;
    std::size_t rootChildren;
    bool rootTruncated;
    bool bTruncated;  // the button with an image inside
    std::size_t elements;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true, false, 1}, {1, 4, false, true, 5}, {2, 4, false, false, 6},
                                         {-1, 0, true, false, 1}}) {
    SCOPED_TRACE(c.limit);
    Window window;
    AXElementMap map;
    AXNode tree = window.walk(c.limit, map);
    EXPECT_EQ(tree.children.size(), c.rootChildren);
    EXPECT_EQ(tree.childCount, static_cast<std::int64_t>(c.rootChildren));
    EXPECT_EQ(tree.truncated, c.rootTruncated);
    if (c.rootChildren > 0) {
      EXPECT_EQ(tree.children[2].truncated, c.bTruncated);
      EXPECT_FALSE(tree.children[0].truncated);  // a leaf is never truncated
      EXPECT_EQ(tree.children[2].childCount, c.bTruncated ? 0 : 1);
    }
    EXPECT_EQ(map.size(), c.elements);
  }
  // An element with an empty child list is a leaf even at the limit.
  Window window;
  setChildren(window.root, {});
  AXElementMap map;
  EXPECT_FALSE(window.walk(0, map).truncated);
}

TEST(AXSerializer, FailedReadsFallBackToDefaults) {
  TestAccessibility service;
  auto broken = std::make_shared<testing::TestElement>();  // every read fails
  broken->fail(ax::title, platform::AXError::noValue);
  AXElementMap map;
  AXNode node = AXSerializer(service).serializeWindow(broken, 7, 5, map);
  AXNode expected;
  expected.id = AXSerializer::elementId("7/AXUnknown[0]");
  expected.role = "AXUnknown";
  expected.enabled = true;
  EXPECT_EQ(node, expected);

  // Wrong kinds count as absent; an empty string is present.
  auto odd = makeElement("AXGroup");
  odd->set(ax::title, 12.0);
  odd->set(ax::subrole, std::string());
  odd->set(ax::enabled, 1.0);
  odd->set(ax::focused, std::string("true"));
  odd->set(ax::position, platform::AXSize{3, 4});
  odd->set(ax::size, platform::AXSize{30, 40});
  odd->set(ax::children, std::string("none"));
  odd->actions = {platform::AXError::success, {"AXPress", "AXShowMenu"}};
  node = AXSerializer(service).serializeWindow(odd, 7, 5, map);
  EXPECT_FALSE(node.title);
  EXPECT_EQ(node.subrole, std::optional<std::string>(""));
  EXPECT_TRUE(node.enabled);
  EXPECT_FALSE(node.focused);
  EXPECT_EQ(node.frame, (AXFrame{0, 0, 30, 40}));
  EXPECT_EQ(node.actions, (std::vector<std::string>{"AXPress", "AXShowMenu"}));
  EXPECT_TRUE(node.children.empty());

  // A null child is serialized with the defaults, not skipped.
  auto parent = makeElement("AXGroup");
  parent->set(ax::children, platform::AXElementList{nullptr});
  node = AXSerializer(service).serializeWindow(parent, 7, 5, map);
  ASSERT_EQ(node.children.size(), 1u);
  EXPECT_EQ(node.children[0].role, "AXUnknown");
}

TEST(AXSerializer, ValuesKeepTheirKind) {
  TestAccessibility service;
  AXSerializer serializer(service);
  const std::vector<std::pair<std::optional<platform::AXAttributeValue>, std::optional<AXValue>>> cases = {
      {std::string("text"), AXValue::string("text")},
      {std::string(), AXValue::string("")},
      {true, AXValue::boolean(true)},
      {0.0, AXValue::number(0)},
      {2.5, AXValue::number(2.5)},
      {platform::AXPoint{1, 2}, AXValue::string("{1, 2}")},
      {platform::AXStringList{"a", "b"}, AXValue::string("[a, b]")},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    auto element = makeElement("AXSlider");
    if (stored) element->set(ax::value, *stored);
    EXPECT_EQ(serializer.extractValue(element), expected);
  }
  auto failing = makeElement("AXSlider");
  failing->fail(ax::value, platform::AXError::cannotComplete);
  EXPECT_EQ(serializer.extractValue(failing), std::nullopt);
}

TEST(AXSerializer, DuplicateIdsKeepTheElementSerializedLast) {
  TestAccessibility service;
  auto root = makeElement("AXWindow");
  auto first = makeElement("AXButton", "first");
  auto second = makeElement("AXButton", "second");
  first->set(ax::identifier, std::string("same"));
  second->set(ax::identifier, std::string("same"));
  setChildren(root, {first, second});
  AXElementMap map;
  AXNode tree = AXSerializer(service).serializeWindow(root, 1, 5, map);
  EXPECT_EQ(tree.children[0].id, tree.children[1].id);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(tree.children[0].id), second);
}

}  // namespace
}  // namespace corvane
