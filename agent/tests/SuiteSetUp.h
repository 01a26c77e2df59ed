#pragma once

// The shared set-up of a test suite, run so that its failure fails the tests.
// GoogleTest reports every test of a suite whose SetUpTestSuite failed (a
// fatal assertion or an exception) as skipped, and ctest counts such a run as
// skipped rather than failed. Run the set-up through here instead, throwing
// on failure, and check in each test's SetUp:
//
//   static void SetUpTestSuite() { suite.run([] { ...; throw ... }); }
//   void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.error(); }

#include <exception>
#include <functional>
#include <string>

namespace corvane::testing_support {

class SuiteSetUp {
 public:
  void run(const std::function<void()>& setUp) {
    error_.clear();
    try {
      setUp();
    } catch (const std::exception& error) {
      error_ = std::string("the suite's set-up failed: ") + error.what();
    } catch (...) {
      error_ = "the suite's set-up failed";
    }
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace corvane::testing_support
