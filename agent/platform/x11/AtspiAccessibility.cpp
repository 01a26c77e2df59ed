#include "platform/x11/AtspiAccessibility.h"

// Placeholder until the bus client lands: every call fails as if the
// accessibility bus were unreachable.

namespace corvane::platform::x11 {
namespace {

class UnreachableAccessibility final : public AccessibilityService {
 public:
  bool isProcessTrusted() override { return false; }
  AXElementRef applicationElement(std::int64_t) override { return std::make_shared<Element>(); }
  AXAttributeResult copyAttributeValue(const AXElementRef&, std::string_view) override {
    return {AXError::notTrusted, std::nullopt};
  }
  AXError setAttributeValue(const AXElementRef&, std::string_view, const AXAttributeValue&) override {
    return AXError::notTrusted;
  }
  AXActionNamesResult copyActionNames(const AXElementRef&) override { return {AXError::notTrusted, {}}; }
  AXError performAction(const AXElementRef&, std::string_view) override { return AXError::notTrusted; }
  std::uint32_t windowNumber(const AXElementRef&) override { return 0; }

 private:
  class Element final : public AXElement {};
};

}  // namespace

std::shared_ptr<AccessibilityService> makeAtspiAccessibility(AtspiWindowSupport) {
  return std::make_shared<UnreachableAccessibility>();
}

}  // namespace corvane::platform::x11
