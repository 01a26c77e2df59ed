#pragma once

// The system service of a real desktop: this process's id, environment and
// command line, its resource directory, and the desktop's URL opener
// (xdg-open).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/System.h"

namespace corvane::platform {

// <directory of the running executable>/../share/corvane ("share/corvane"
// when the executable cannot be found).
std::filesystem::path executableResourceDirectory();

// Whether `url` may be handed to a URL opener: an absolute URL with a scheme
// of letters, digits, '+', '-' or '.', no control characters or spaces, and
// not starting with '-' (an opener would read that as an option).
bool openableURL(const std::string& url);

class ProcessSystem final : public SystemService {
 public:
  explicit ProcessSystem(std::vector<std::string> arguments);

  std::int64_t processID() override;
  std::optional<std::string> environment(std::string_view name) override;
  std::vector<std::string> arguments() override;
  std::filesystem::path resourceDirectory() override;
  // Starts xdg-open with the URL as its only argument (no shell) and returns
  // whether it could be started; the opener runs on by itself.
  bool openURL(const std::string& url) override;

 private:
  const std::vector<std::string> arguments_;
};

}  // namespace corvane::platform
