#pragma once

// A small in-memory accessibility tree for the serializer and poller tests:
// elements hold their attribute results as given, so a test states exactly
// what each read returns, failures included.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Accessibility.h"

namespace corvane::testing {

class TestElement : public platform::AXElement {
 public:
  // Attributes not listed fail with attributeUnsupported.
  std::map<std::string, platform::AXAttributeResult, std::less<>> attributes;
  platform::AXActionNamesResult actions{platform::AXError::actionUnsupported, {}};
  platform::AXError actionResult = platform::AXError::success;
  std::vector<std::string> performed;

  void set(std::string_view name, platform::AXAttributeValue value) {
    attributes.insert_or_assign(std::string(name),
                                platform::AXAttributeResult{platform::AXError::success, std::move(value)});
  }
  void fail(std::string_view name, platform::AXError error) {
    attributes.insert_or_assign(std::string(name), platform::AXAttributeResult{error, std::nullopt});
  }
};

using TestElementRef = std::shared_ptr<TestElement>;

inline TestElementRef makeElement(std::string role, std::optional<std::string> title = std::nullopt) {
  auto element = std::make_shared<TestElement>();
  element->set(platform::ax::role, std::move(role));
  if (title) element->set(platform::ax::title, std::move(*title));
  return element;
}

inline void setChildren(const TestElementRef& parent, const std::vector<TestElementRef>& children) {
  platform::AXElementList list(children.begin(), children.end());
  parent->set(platform::ax::children, std::move(list));
}

// Reads are answered from the elements; the service's lock lets a test edit
// the tree (under lock()) while a walk runs on another thread.
class TestAccessibility : public platform::AccessibilityService {
 public:
  std::atomic<int> reads{0};

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  bool isProcessTrusted() override { return true; }
  platform::AXElementRef applicationElement(std::int64_t) override { return std::make_shared<TestElement>(); }

  platform::AXAttributeResult copyAttributeValue(const platform::AXElementRef& element,
                                                 std::string_view attribute) override {
    ++reads;
    auto guard = lock();
    auto* test = dynamic_cast<TestElement*>(element.get());
    if (!test) return {platform::AXError::illegalArgument, std::nullopt};
    auto found = test->attributes.find(attribute);
    if (found == test->attributes.end()) return {platform::AXError::attributeUnsupported, std::nullopt};
    return found->second;
  }

  platform::AXError setAttributeValue(const platform::AXElementRef&, std::string_view,
                                      const platform::AXAttributeValue&) override {
    return platform::AXError::attributeUnsupported;
  }

  platform::AXActionNamesResult copyActionNames(const platform::AXElementRef& element) override {
    auto guard = lock();
    auto* test = dynamic_cast<TestElement*>(element.get());
    if (!test) return {platform::AXError::illegalArgument, {}};
    return test->actions;
  }

  platform::AXError performAction(const platform::AXElementRef& element, std::string_view action) override {
    auto guard = lock();
    auto* test = dynamic_cast<TestElement*>(element.get());
    if (!test) return platform::AXError::illegalArgument;
    if (test->actionResult == platform::AXError::success) test->performed.emplace_back(action);
    return test->actionResult;
  }

  std::uint32_t windowNumber(const platform::AXElementRef&) override { return 0; }

 private:
  std::mutex mutex_;
};

}  // namespace corvane::testing
