#pragma once

// Reads one window's accessibility elements, depth first, into an AXNode tree.
// Every element gets an id derived from its path in the tree, and the walk
// records which live element each id stands for, so a later request naming an
// id reaches the right element.
//
// Path of an element: its parent's path, "/", its segment. A walk starts with
// the decimal window id as parent path. Segment: the element's "AXIdentifier"
// when present and not empty, else role + "[" + role index + "]", the role
// index counting the earlier siblings of the same role. Element id: "ax-" and
// the first three bytes of SHA-256(path) in lowercase hex.
//
// Synchronous and stateless between walks: it reads the accessibility service
// directly, so a walk blocks for as long as the service takes to answer. No
// read failure is reported; each falls back to its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/SessionServices.h"

namespace corvane {

namespace platform {
class AccessibilityService;
}

// Element id -> live element of one walk. An id met twice keeps the element
// serialized last.
using AXElementMap = std::unordered_map<std::string, AXElementHandle>;

class AXSerializer {
 public:
  explicit AXSerializer(platform::AccessibilityService& service) : service_(service) {}

  // Serializes `element` and, while `currentDepth` is below `depthLimit`, its
  // descendants. An element at the limit keeps no children and is truncated
  // when it has any. Always returns a node.
  AXNode serialize(const AXElementHandle& element, const std::string& parentPath,
                   std::int64_t roleIndex, std::int64_t depthLimit, std::int64_t currentDepth,
                   AXElementMap& elementMap);

  // Walks a window from its element: parent path = decimal window id, role
  // index 0, depth 0.
  AXNode serializeWindow(const AXElementHandle& windowElement, std::int64_t windowID,
                         std::int64_t depthLimit, AXElementMap& elementMap);

  static std::string elementId(std::string_view path);
  static std::string pathSegment(std::string_view role, std::int64_t index,
                                 const std::optional<std::string>& identifier);

  // "AXValue": strings as strings, booleans as bools, numbers as numbers,
  // other kinds as the platform's description; absent when unreadable.
  std::optional<AXValue> extractValue(const AXElementHandle& element);
  // "AXPosition" and "AXSize"; an unreadable pair is 0, 0.
  AXFrame extractFrame(const AXElementHandle& element);
  // The action names, or none when they cannot be read.
  std::vector<std::string> extractActions(const AXElementHandle& element);

 private:
  platform::AccessibilityService& service_;
};

}  // namespace corvane
