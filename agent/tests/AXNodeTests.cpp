#include <cmath>

#include <gtest/gtest.h>

#include "CorvaneAgent/AXNode.h"

namespace corvane {
namespace {

AXNode button(std::string id) {
  AXNode node;
  node.id = std::move(id);
  node.role = "AXButton";
  node.frame = {0, 0, 10, 10};
  return node;
}

TEST(AXNodeCoding, OptionalsAreLeftOutWhenAbsentAndKeptWhenEmpty) {
  AXNode bare = button("ax-000001");
  EXPECT_EQ(encodeJSON(bare),
            R"({"id":"ax-000001","role":"AXButton","enabled":false,"focused":false,"frame":{"x":0,"y":0,"width":10,"height":10},"actions":[],"children":[],"childCount":0,"truncated":false})");
  EXPECT_EQ(decodeAXNode(encodeJSON(bare)), bare);

  AXNode titled = bare;
  titled.title = "";
  std::string json = encodeJSON(titled);
  EXPECT_NE(json.find(R"("title":"")"), std::string::npos);
  EXPECT_EQ(decodeAXNode(json).title, std::optional<std::string>(""));
}

TEST(AXNodeCoding, ValuesKeepTheirCase) {
  const std::vector<std::pair<AXValue, std::string>> cases = {
      {AXValue::boolean(false), "false"},
      {AXValue::number(0), "0"},
      {AXValue::number(-2.5), "-2.5"},
      {AXValue::number(-0.0), "0"},
      {AXValue::string("true"), R"("true")"},
      {AXValue::string("1"), R"("1")"},
  };
  for (const auto& [value, text] : cases) {
    AXNode node = button("ax-000001");
    node.value = value;
    std::string json = encodeJSON(node);
    EXPECT_NE(json.find(R"("value":)" + text + ","), std::string::npos) << json;
    EXPECT_EQ(decodeAXNode(json).value, value);
    EXPECT_EQ(decodeAXValue(text), value);
  }
  EXPECT_NE(AXValue::number(1), AXValue::boolean(true));
}

TEST(AXNodeCoding, DecodingFollowsTheRequiredAndOptionalKeys) {
  const std::string frame = R"("frame":{"x":1,"y":2,"width":3,"height":4})";
  const std::string rest = R"("enabled":true,"focused":false,)" + frame +
                           R"(,"actions":["AXPress"],"childCount":0,"truncated":false)";
  AXNode nullValue = decodeAXNode(R"({"id":"a","role":"r","value":null,"subrole":null,"children":[],)" + rest + "}");
  EXPECT_FALSE(nullValue.value);
  EXPECT_FALSE(nullValue.subrole);
  EXPECT_EQ(nullValue.frame, (AXFrame{1, 2, 3, 4}));

  try {
    decodeAXNode(R"({"id":"a","role":"r","value":[1],"children":[],)" + rest + "}");
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(), "AXValue must be string, number, or bool");
  }
  const std::vector<std::string> bad = {
      R"({"id":"a","role":"r",)" + rest + "}",                             // no children
      R"({"id":"a","role":"r","children":[],"childCount":0.5,"enabled":true,"focused":false,)" + frame +
          R"(,"actions":[],"truncated":false})",                           // fractional count
      R"({"id":"a","role":"r","children":[],"enabled":true,"focused":false,"frame":{"x":1,"y":2,"width":3},"actions":[],"childCount":0,"truncated":false})",
      R"({"id":"a","role":"r","children":[],"enabled":1,"focused":false,)" + frame +
          R"(,"actions":[],"childCount":0,"truncated":false})",
      R"({"id":"a","role":"r","value":{},"children":[],)" + rest + "}",
  };
  for (const std::string& json : bad) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeAXNode(json), DecodingError);
  }
}

// Whatever text a number arrives as, the node is written with one text that
// reads back as itself.
TEST(AXNodeCoding, NumbersSettleOnTheirTextInOneRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-0.0", "0"},
      {"-0", "0"},
      {"0e-241", "0"},
      {"0e300", "0"},
      {"-0.000000000000000000000000e5", "0"},
      {"1E2", "100"},
      {"25e-2", "0.25"},
      {"-1234.5000", "-1234.5"},
      {"18446744073709551615", "18446744073709551616"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    AXNode node = decodeAXNode(R"({"id":"a","role":"r","value":)" + input +
                               R"(,"enabled":true,"focused":false,"frame":{"x":)" + input +
                               R"(,"y":0,"width":0,"height":0},"actions":[],"children":[],"childCount":0,"truncated":false})");
    std::string json = encodeJSON(node);
    EXPECT_NE(json.find(R"("value":)" + text + ","), std::string::npos) << json;
    EXPECT_NE(json.find(R"("x":)" + text + ","), std::string::npos) << json;
    EXPECT_EQ(encodeJSON(decodeAXNode(json)), json);
  }
}

TEST(AXNodeCoding, DeepTreesAreRefusedInsteadOfExhaustingTheStack) {
  std::string deep;
  const std::string open =
      R"({"id":"a","role":"r","enabled":true,"focused":false,"frame":{"x":0,"y":0,"width":0,"height":0},"actions":[],"childCount":1,"truncated":false,"children":[)";
  for (int i = 0; i < 5000; ++i) deep += open;
  EXPECT_THROW(decodeAXNode(deep), DecodingError);
}

TEST(AXNodeEquality, ComparesEveryFieldAndChildOrder) {
  AXNode parent = button("p");
  parent.children = {button("a"), button("b")};
  parent.childCount = 2;
  AXNode swapped = parent;
  std::swap(swapped.children[0], swapped.children[1]);
  EXPECT_NE(parent, swapped);
  EXPECT_EQ(parent, AXNode(parent));

  AXFrame zero{0, 0, 0, 0};
  EXPECT_EQ(zero, (AXFrame{-0.0, 0, 0, 0}));
  AXFrame nan{std::nan(""), 0, 0, 0};
  EXPECT_NE(nan, nan);
}

}  // namespace
}  // namespace corvane
