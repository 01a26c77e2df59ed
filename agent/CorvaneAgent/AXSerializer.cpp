#include "CorvaneAgent/AXSerializer.h"

#include <openssl/evp.h>

#include <array>
#include <map>

#include "platform/Accessibility.h"

namespace corvane {

namespace {

constexpr std::string_view kUnknownRole = "AXUnknown";

std::string roleOf(platform::AccessibilityService& service, const AXElementHandle& element) {
  return platform::readString(service, element, platform::ax::role).value_or(std::string(kUnknownRole));
}

}  // namespace

std::string AXSerializer::elementId(std::string_view path) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(path.data(), path.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < 3) {
    // Only an OpenSSL built without SHA-256 gets here; an all-zero digest
    // keeps ids well-formed.
    digest.fill(0);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "ax-";
  for (int i = 0; i < 3; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 0x0f];
  }
  return id;
}

std::string AXSerializer::pathSegment(std::string_view role, std::int64_t index,
                                      const std::optional<std::string>& identifier) {
  if (identifier && !identifier->empty()) return *identifier;
  std::string segment(role);
  segment += '[';
  segment += std::to_string(index);
  segment += ']';
  return segment;
}

std::optional<AXValue> AXSerializer::extractValue(const AXElementHandle& element) {
  platform::AXAttributeResult result = service_.copyAttributeValue(element, platform::ax::value);
  if (result.error != platform::AXError::success || !result.value) return std::nullopt;
  const platform::AXAttributeValue& value = *result.value;
  if (const auto* text = std::get_if<std::string>(&value)) return AXValue::string(*text);
  if (const auto* flag = std::get_if<bool>(&value)) return AXValue::boolean(*flag);
  if (const auto* number = std::get_if<double>(&value)) return AXValue::number(*number);
  return AXValue::string(platform::describe(value));
}

AXFrame AXSerializer::extractFrame(const AXElementHandle& element) {
  AXFrame frame;
  if (auto position = platform::readPoint(service_, element, platform::ax::position)) {
    frame.x = position->x;
    frame.y = position->y;
  }
  if (auto size = platform::readSize(service_, element, platform::ax::size)) {
    frame.width = size->width;
    frame.height = size->height;
  }
  return frame;
}

std::vector<std::string> AXSerializer::extractActions(const AXElementHandle& element) {
  platform::AXActionNamesResult result = service_.copyActionNames(element);
  if (result.error != platform::AXError::success) return {};
  return std::move(result.names);
}

AXNode AXSerializer::serialize(const AXElementHandle& element, const std::string& parentPath,
                               std::int64_t roleIndex, std::int64_t depthLimit,
                               std::int64_t currentDepth, AXElementMap& elementMap) {
  namespace ax = platform::ax;
  AXNode node;
  node.role = roleOf(service_, element);
  node.subrole = platform::readString(service_, element, ax::subrole);
  node.title = platform::readString(service_, element, ax::title);
  node.description = platform::readString(service_, element, ax::description);
  std::optional<std::string> identifier = platform::readString(service_, element, ax::identifier);
  node.enabled = platform::readBool(service_, element, ax::enabled).value_or(true);
  node.focused = platform::readBool(service_, element, ax::focused).value_or(false);
  node.value = extractValue(element);
  node.frame = extractFrame(element);
  node.actions = extractActions(element);

  std::string path = parentPath;
  path += '/';
  path += pathSegment(node.role, roleIndex, identifier);
  node.id = elementId(path);
  elementMap.insert_or_assign(node.id, element);

  std::optional<platform::AXElementList> children = platform::readElements(service_, element, ax::children);
  if (currentDepth < depthLimit) {
    if (children) {
      node.children.reserve(children->size());
      std::map<std::string, std::int64_t> roleCounts;
      for (const AXElementHandle& child : *children) {
        std::int64_t& count = roleCounts[roleOf(service_, child)];
        std::int64_t childIndex = count++;
        node.children.push_back(
            serialize(child, path, childIndex, depthLimit, currentDepth + 1, elementMap));
      }
    }
    node.truncated = false;
  } else {
    node.truncated = children && !children->empty();
  }
  node.childCount = static_cast<std::int64_t>(node.children.size());
  return node;
}

AXNode AXSerializer::serializeWindow(const AXElementHandle& windowElement, std::int64_t windowID,
                                     std::int64_t depthLimit, AXElementMap& elementMap) {
  return serialize(windowElement, std::to_string(windowID), 0, depthLimit, 0, elementMap);
}

}  // namespace corvane
