#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// What went wrong, in the "error" message. The raw strings travel on the wire
// and are shared with the web client.
enum class ErrorCode {
  axElementStale,
  axActionFailed,
  axPermissionRevoked,
  capturePermissionRevoked,
  windowNotFound,
  inputInjectionFailed,
  sessionTimeout,
  internalError,
  displayLost,
  clipboardTooLarge,
};

// How serious an "error" message is.
enum class ErrorSeverity {
  info,
  warning,
  error,
  critical,
};

std::string_view rawValue(ErrorCode code);
std::string_view rawValue(ErrorSeverity severity);

// The case whose raw string equals `raw` byte for byte, or nothing.
std::optional<ErrorCode> errorCodeFromRaw(std::string_view raw);
std::optional<ErrorSeverity> errorSeverityFromRaw(std::string_view raw);

}  // namespace corvane
