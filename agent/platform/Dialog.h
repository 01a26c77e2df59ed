#pragma once

// Modal alerts shown to the desktop user.

#include <functional>
#include <string>

namespace corvane::platform {

// The three buttons of the accept alert, in order: "Accept", "Deny",
// "Accept & Trust". Any other way of ending the alert is `deny`.
enum class AlertAnswer { accept, deny, acceptAndTrust };

struct AcceptAlert {
  std::string messageText;      // "Connection Request"
  std::string informativeText;  // who wants to connect
  bool operator==(const AcceptAlert&) const = default;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows the alert and returns at once. `onAnswer` is called exactly once,
  // later, on a thread the platform owns (the user-interface thread); it is
  // never called from inside showAcceptAlert. Thread-safe.
  virtual void showAcceptAlert(AcceptAlert alert, std::function<void(AlertAnswer)> onAnswer) = 0;
};

}  // namespace corvane::platform
