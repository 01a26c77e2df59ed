#include "platform/Accessibility.h"

#include <charconv>

namespace corvane::platform {

std::string_view toString(AXError error) {
  switch (error) {
    case AXError::success: return "success";
    case AXError::failure: return "failure";
    case AXError::illegalArgument: return "illegalArgument";
    case AXError::invalidElement: return "invalidElement";
    case AXError::attributeUnsupported: return "attributeUnsupported";
    case AXError::actionUnsupported: return "actionUnsupported";
    case AXError::cannotComplete: return "cannotComplete";
    case AXError::noValue: return "noValue";
    case AXError::notTrusted: return "notTrusted";
  }
  return "unknown";
}

namespace {

std::string number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("nan");
}

struct Describer {
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(double d) const { return number(d); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(const AXPoint& p) const { return "{" + number(p.x) + ", " + number(p.y) + "}"; }
  std::string operator()(const AXSize& s) const {
    return "{" + number(s.width) + ", " + number(s.height) + "}";
  }
  std::string operator()(const AXElementRef&) const { return "<element>"; }
  std::string operator()(const AXElementList& list) const {
    return "[" + std::to_string(list.size()) + " elements]";
  }
  std::string operator()(const AXStringList& list) const {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += list[i];
    }
    return out + "]";
  }
};

template <typename T>
std::optional<T> readAs(AccessibilityService& service, const AXElementRef& element,
                        std::string_view attribute) {
  AXAttributeResult result = service.copyAttributeValue(element, attribute);
  if (result.error != AXError::success || !result.value) return std::nullopt;
  if (const T* value = std::get_if<T>(&*result.value)) return *value;
  return std::nullopt;
}

}  // namespace

std::string describe(const AXAttributeValue& value) { return std::visit(Describer{}, value); }

bool AXAttributeResult::operator==(const AXAttributeResult& other) const {
  return error == other.error && value == other.value;
}

std::optional<std::string> readString(AccessibilityService& service, const AXElementRef& element,
                                      std::string_view attribute) {
  return readAs<std::string>(service, element, attribute);
}
std::optional<bool> readBool(AccessibilityService& service, const AXElementRef& element,
                             std::string_view attribute) {
  return readAs<bool>(service, element, attribute);
}
std::optional<double> readNumber(AccessibilityService& service, const AXElementRef& element,
                                 std::string_view attribute) {
  return readAs<double>(service, element, attribute);
}
std::optional<AXPoint> readPoint(AccessibilityService& service, const AXElementRef& element,
                                 std::string_view attribute) {
  return readAs<AXPoint>(service, element, attribute);
}
std::optional<AXSize> readSize(AccessibilityService& service, const AXElementRef& element,
                               std::string_view attribute) {
  return readAs<AXSize>(service, element, attribute);
}
std::optional<AXElementList> readElements(AccessibilityService& service, const AXElementRef& element,
                                          std::string_view attribute) {
  return readAs<AXElementList>(service, element, attribute);
}

AXElementRef findWindowElement(AccessibilityService& service, std::int64_t pid, std::uint32_t windowID) {
  auto windows = readElements(service, service.applicationElement(pid), ax::windows);
  if (!windows) return nullptr;
  for (const auto& window : *windows) {
    if (window && service.windowNumber(window) == windowID) return window;
  }
  return nullptr;
}

}  // namespace corvane::platform
