#pragma once

// Turns two successive accessibility trees of one window into the changes
// that bring a client holding the first to the second. Elements are matched
// by id alone: an element whose path changed is a removal plus an addition.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace corvane {

// One tree flattened into maps keyed by node id. It refers into the tree it
// was made from, which must outlive it. A later node (in pre-order) with an id
// already seen replaces the earlier one.
struct AXFlatTree {
  // id -> the node; its children are not part of the flat view (AXDiffer::
  // flatCopy gives the node without them).
  std::unordered_map<std::string_view, const AXNode*> nodes;
  // id -> id of the parent; the root has no entry.
  std::unordered_map<std::string_view, std::string_view> parents;
  // id -> position among the parent's children; the root has 0. Filled only
  // when withIndexes is set before flattening.
  std::unordered_map<std::string_view, std::int64_t> indexes;
  // Every distinct id once, in the pre-order of its first occurrence, so the
  // changes come out in a stable tree order.
  std::vector<std::string_view> order;
  bool withIndexes = false;
};

class AXDiffer {
 public:
  // All removals, then all additions, then all updates; each group in tree
  // order (the previous tree's for removals, the current tree's otherwise).
  // Empty when nothing displayed changed.
  static std::vector<AXDeltaChange> diff(const AXNode& previous, const AXNode& current);

  // Adds `node` and its whole subtree to `into`; `parentId` and `index` are
  // those of `node` itself (none and 0 for a root). Walks with an explicit
  // stack, so the depth of the tree does not matter.
  static void flatten(const AXNode& node, AXFlatTree& into,
                      std::optional<std::string_view> parentId = std::nullopt, std::int64_t index = 0);

  // The changed displayed fields of two nodes with the same id: "title",
  // "value", "description" (reported only when the current one is present),
  // "enabled", "focused" and "frame" (as frameString).
  static std::map<std::string, AXValue> fieldDiff(const AXNode& previous, const AXNode& current);

  // "x,y,width,height", each the shortest decimal form that reads back to the
  // same double, with ".0" after integral values: "12.0,40.5,100.0,20.0".
  static std::string frameString(const AXFrame& frame);

  // The node without its children.
  static AXNode flatCopy(const AXNode& node);
};

}  // namespace corvane
