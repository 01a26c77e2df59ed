#pragma once

// A MessageRouterDelegate that admits everyone and does nothing with any
// request; tests and benchmarks override the operations they watch.

#include "CorvaneAgent/MessageRouter.h"

namespace corvane::testing_support {

class IgnoringDelegate : public MessageRouterDelegate {
 public:
  Task<void> handleAuth(std::string, std::string) override { co_return; }
  Task<void> handleConnectionRequest(std::string, std::string, std::string, std::string) override { co_return; }
  Task<void> handleInputAction(std::string, std::string, std::optional<std::int64_t>, std::string) override {
    co_return;
  }
  Task<void> handleResumeSession(std::string, std::int64_t, std::string) override { co_return; }
  Task<void> handleWindowFocus(std::int64_t) override { co_return; }
  Task<void> handleWindowResize(std::int64_t) override { co_return; }
  Task<void> handleWindowRestore(std::int64_t) override { co_return; }
  Task<void> handleKeystroke(std::int64_t, std::vector<std::string>) override { co_return; }
  Task<void> handleTypeText(std::string) override { co_return; }
  Task<void> handleClick(std::int64_t, double, double) override { co_return; }
  Task<void> handleDoubleClick(std::int64_t, double, double) override { co_return; }
  Task<void> handleRightClick(std::int64_t, double, double) override { co_return; }
  Task<void> handleScroll(std::int64_t, double, double, double, double) override { co_return; }
  Task<void> handleDrag(std::int64_t, double, double, double, double) override { co_return; }
  Task<void> handleAck(std::int64_t, std::int64_t) override { co_return; }
  Task<void> handleStreamControl(std::string) override { co_return; }
  Task<bool> isAdmitted(std::string) override { co_return true; }
};

}  // namespace corvane::testing_support
