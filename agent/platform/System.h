#pragma once

// Facts about this process and the system's URL opener. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

class SystemService {
 public:
  virtual ~SystemService() = default;
  virtual std::int64_t processID() = 0;
  // The value of an environment variable; nullopt when unset.
  virtual std::optional<std::string> environment(std::string_view name) = 0;
  // The command line, program name first.
  virtual std::vector<std::string> arguments() = 0;
  // <directory of the executable>/../share/corvane
  virtual std::filesystem::path resourceDirectory() = 0;
  // Opens the URL with the user's default handler; false when that fails.
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace corvane::platform
