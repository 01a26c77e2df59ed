#include "platform/ProcessSystem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace corvane::platform {

std::filesystem::path executableResourceDirectory() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("share") / "corvane";
  return executable.parent_path().parent_path() / "share" / "corvane";
}

bool openableURL(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;  // also rules out '-'
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

ProcessSystem::ProcessSystem(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

std::int64_t ProcessSystem::processID() { return ::getpid(); }

std::optional<std::string> ProcessSystem::environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> ProcessSystem::arguments() { return arguments_; }

std::filesystem::path ProcessSystem::resourceDirectory() { return executableResourceDirectory(); }

bool ProcessSystem::openURL(const std::string& url) {
  if (!openableURL(url)) return false;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  // Reaps the opener when it ends, without holding up the caller.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace corvane::platform
