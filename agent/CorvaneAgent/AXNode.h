#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CorvaneAgent/JSONCoding.h"

namespace corvane {

// Position and size of an element, in screen points (or relative to the
// window's top-left corner in trees sent to clients).
struct AXFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const AXFrame&) const = default;
};

// An element's value: text, a number or a boolean. There is no null case;
// an absent value is an absent optional.
struct AXValue {
  std::variant<std::string, double, bool> payload;

  static AXValue string(std::string text) { return AXValue{std::move(text)}; }
  static AXValue number(double number) { return AXValue{number}; }
  static AXValue boolean(bool flag) { return AXValue{flag}; }

  bool isString() const { return std::holds_alternative<std::string>(payload); }
  bool isNumber() const { return std::holds_alternative<double>(payload); }
  bool isBool() const { return std::holds_alternative<bool>(payload); }

  bool operator==(const AXValue&) const = default;
};

// One accessibility element with its subtree.
struct AXNode {
  std::string id;
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<AXValue> value;
  std::optional<std::string> description;
  bool enabled = false;
  bool focused = false;
  AXFrame frame;
  std::vector<std::string> actions;
  std::vector<AXNode> children;
  // Children the element had when it was read; stays when a flat copy has its
  // children emptied.
  std::int64_t childCount = 0;
  // The depth limit stopped the walk here although the element has children.
  bool truncated = false;

  bool operator==(const AXNode&) const = default;
};

// JSON text of each type (no indentation). Throws EncodingError when a float
// is not finite.
std::string encodeJSON(const AXFrame& frame);
std::string encodeJSON(const AXValue& value);
std::string encodeJSON(const AXNode& node);

// Throws DecodingError, with a description, when the text is not the type.
AXFrame decodeAXFrame(std::string_view json);
AXValue decodeAXValue(std::string_view json);
AXNode decodeAXNode(std::string_view json);

}  // namespace corvane
