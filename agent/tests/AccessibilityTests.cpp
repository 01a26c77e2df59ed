// The value helpers of the accessibility interface.

#include <gtest/gtest.h>

#include "platform/Accessibility.h"
#include "platform/sim/SimDesktop.h"

namespace corvane::platform {
namespace {

TEST(Accessibility, DescribeGivesEachKindItsText) {
  const struct {
    AXAttributeValue value;
    std::string text;
  } cases[] = {
      {std::string("Hello"), "Hello"},
      {2.5, "2.5"},
      {3.0, "3"},
      {true, "true"},
      {AXPoint{1, -2.5}, "{1, -2.5}"},
      {AXSize{430, 932}, "{430, 932}"},
      {AXElementRef{}, "<element>"},
      {AXElementList(3), "[3 elements]"},
      {AXStringList{"AXPress", "AXShowMenu"}, "[AXPress, AXShowMenu]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text);
}

TEST(Accessibility, TypedReadsTreatAnotherKindAsAbsent) {
  auto desktop = sim::SimDesktop::create();
  auto window = findWindowElement(*desktop, sim::notesPID, sim::notesWindowID);
  ASSERT_TRUE(window);
  EXPECT_EQ(readString(*desktop, window, ax::role), "AXWindow");
  EXPECT_EQ(readBool(*desktop, window, ax::role), std::nullopt);
  EXPECT_EQ(readNumber(*desktop, window, ax::role), std::nullopt);
  EXPECT_EQ(readSize(*desktop, window, ax::position), std::nullopt);
  EXPECT_EQ(readPoint(*desktop, window, ax::position), (AXPoint{100, 100}));
  EXPECT_EQ(readElements(*desktop, window, ax::title), std::nullopt);
  EXPECT_EQ(toString(AXError::actionUnsupported), "actionUnsupported");
  EXPECT_EQ(static_cast<int>(AXError::actionUnsupported), 5);
}

}  // namespace
}  // namespace corvane::platform
