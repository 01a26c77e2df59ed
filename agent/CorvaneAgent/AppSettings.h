#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The persistent per-user settings: one JSON object in
// $XDG_CONFIG_HOME/corvane/settings.json whose keys carry the full
// "com.corvane.agent." prefix.
//
// Every read goes to the file, so an edit made by hand is seen by the next
// read; defaults are applied on read only and reading never writes. Every
// write re-reads the file, changes its own key, keeps all others (unknown
// ones included) and replaces the file atomically. Writes never throw and
// report nothing; a failure is logged with the tag "AppSettings".
//
// A file that is not a JSON object reads as empty and is moved aside to
// settings.json.corrupt (logged once), so the user's data is never silently
// overwritten. All members are thread-safe.
class AppSettings {
 public:
  static constexpr std::string_view prefix = "com.corvane.agent.";
  static constexpr std::string_view defaultRelayURL = "wss://relay.corvane.app";

  // The per-process instance, bound to defaultPath() on first use.
  static AppSettings& shared();
  // $XDG_CONFIG_HOME/corvane/settings.json, or $HOME/.config/corvane/
  // settings.json when XDG_CONFIG_HOME is unset, empty or not absolute.
  static std::filesystem::path defaultPath();

  explicit AppSettings(std::filesystem::path file);
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  const std::filesystem::path& file() const;

  std::int64_t maxAXTreeDepth() const;  // default 5
  std::int64_t serverPort() const;      // default 8000

  // The stored object when every value is a string, otherwise empty.
  std::map<std::string, std::string> trustedDevices() const;
  // Adds the device or replaces its name.
  void addTrustedDevice(const std::string& clientId, const std::string& clientName);
  // Writes the object back even when clientId was not in it.
  void removeTrustedDevice(const std::string& clientId);

  // The stored string as it is (not checked against the known modes);
  // default "direct".
  std::string connectionMode() const;
  std::string relayURL() const;  // default defaultRelayURL

  // The string stored under prefix + name; absent when missing or not a string.
  std::optional<std::string> string(std::string_view name) const;
  void setString(std::string_view name, std::string_view value);
  // The number stored under prefix + name when it is integral and fits in
  // int64 (9000 and 9000.0 both count; the string "9000" does not).
  std::optional<std::int64_t> integer(std::string_view name) const;

 private:
  // Identifies one version of a file on disk, so a problem with a file we
  // could not move aside is logged once rather than on every read.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  friend struct AppSettingsStore;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::optional<FileIdentity> reportedProblem_;
};

}  // namespace corvane
