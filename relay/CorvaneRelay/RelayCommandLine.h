#pragma once

// The relay program's command line:
//   corvane-relay [--port N] [--bind ADDRESS] [--tls-cert FILE --tls-key FILE]
//                 [--web DIR] [--max-connections N]

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {

inline constexpr const char* kRelayUsage =
    "usage: corvane-relay [--port N] [--bind ADDRESS] [--tls-cert FILE --tls-key FILE] [--web DIR]\n"
    "                     [--max-connections N]\n";

struct RelayCommandLine {
  std::uint16_t port = 8080;  // 0: any free port (the log line names it)
  std::string bindAddress = "0.0.0.0";
  std::optional<std::filesystem::path> tlsCert;
  std::optional<std::filesystem::path> tlsKey;
  // Absent: the web client installed beside the program.
  std::optional<std::filesystem::path> webRoot;
  std::size_t maxConnections = 50'000;
  bool operator==(const RelayCommandLine&) const = default;
};

struct RelayCommandLineResult {
  bool help = false;      // --help: print the usage and leave
  std::string error;      // not empty when the line is not usable
  RelayCommandLine values;
  bool operator==(const RelayCommandLineResult&) const = default;
};

// `args` without the program name.
RelayCommandLineResult parseRelayCommandLine(const std::vector<std::string>& args);

}  // namespace corvane::relay
