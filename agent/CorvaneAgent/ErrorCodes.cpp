#include "CorvaneAgent/ErrorCodes.h"

#include <array>
#include <utility>

namespace corvane {
namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 10> kCodes{{
    {ErrorCode::axElementStale, "AX_ELEMENT_STALE"},
    {ErrorCode::axActionFailed, "AX_ACTION_FAILED"},
    {ErrorCode::axPermissionRevoked, "AX_PERMISSION_REVOKED"},
    {ErrorCode::capturePermissionRevoked, "CAPTURE_PERMISSION_REVOKED"},
    {ErrorCode::windowNotFound, "WINDOW_NOT_FOUND"},
    {ErrorCode::inputInjectionFailed, "INPUT_INJECTION_FAILED"},
    {ErrorCode::sessionTimeout, "SESSION_TIMEOUT"},
    {ErrorCode::internalError, "INTERNAL_ERROR"},
    {ErrorCode::displayLost, "DISPLAY_LOST"},
    {ErrorCode::clipboardTooLarge, "CLIPBOARD_TOO_LARGE"},
}};

constexpr std::array<std::pair<ErrorSeverity, std::string_view>, 4> kSeverities{{
    {ErrorSeverity::info, "info"},
    {ErrorSeverity::warning, "warning"},
    {ErrorSeverity::error, "error"},
    {ErrorSeverity::critical, "critical"},
}};

template <typename Enum, std::size_t N>
std::string_view raw(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) return text;
  }
  return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> parse(const std::array<std::pair<Enum, std::string_view>, N>& table,
                          std::string_view text) {
  for (const auto& [candidate, candidateText] : table) {
    if (candidateText == text) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(ErrorCode code) { return raw(kCodes, code); }
std::string_view rawValue(ErrorSeverity severity) { return raw(kSeverities, severity); }
std::optional<ErrorCode> errorCodeFromRaw(std::string_view text) { return parse(kCodes, text); }
std::optional<ErrorSeverity> errorSeverityFromRaw(std::string_view text) {
  return parse(kSeverities, text);
}

}  // namespace corvane
