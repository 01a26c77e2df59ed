#pragma once

// The two operating-system permissions the agent needs. Thread-safe.

namespace corvane::platform {

class PermissionsService {
 public:
  virtual ~PermissionsService() = default;
  // Whether this process may read other applications' accessibility
  // elements and post input (checked without prompting).
  virtual bool accessibilityTrusted() = 0;
  // Whether this process may capture the screen (checked without prompting).
  virtual bool screenCapturePreflight() = 0;
  // Asks for screen-capture access; the system may prompt the user. Returns at
  // once with the state known now; re-check with screenCapturePreflight later.
  virtual bool requestScreenCaptureAccess() = 0;
};

}  // namespace corvane::platform
