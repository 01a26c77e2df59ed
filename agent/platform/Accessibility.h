#pragma once

// The accessibility service of the desktop: reading and writing attributes of
// live user-interface elements, listing and performing their actions.
//
// Every failure is reported as a non-zero AXError or an absent value, never as
// an exception. Services are thread-safe: any thread may call them at any
// time. Positions and sizes are in global screen points, origin at the
// top-left of the main display.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::platform {

// A live accessibility element (an application, a window, a button ...).
// Opaque to everything above the platform layer: each backend subclasses it.
// Handles are shared; an element whose user-interface object went away stays
// a valid handle, and reads on it fail with AXError::invalidElement.
class AXElement {
 public:
  virtual ~AXElement() = default;

 protected:
  AXElement() = default;
  AXElement(const AXElement&) = default;
  AXElement& operator=(const AXElement&) = default;
};

using AXElementRef = std::shared_ptr<AXElement>;

// The result code of an accessibility call. 0 is success; every other value is
// a failure and its number is what error messages show.
enum class AXError : std::int32_t {
  success = 0,
  failure = 1,               // the service failed for an unspecified reason
  illegalArgument = 2,       // a null element, an unknown name, a value of the wrong kind
  invalidElement = 3,        // the element no longer exists
  attributeUnsupported = 4,  // the element has no such attribute
  actionUnsupported = 5,     // the element has no such action
  cannotComplete = 6,        // the application did not answer
  noValue = 7,               // the attribute exists but holds nothing
  notTrusted = 8,            // this process may not use the accessibility service
};

// "success", "attributeUnsupported", ...
std::string_view toString(AXError error);

struct AXPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AXPoint&) const = default;
};

struct AXSize {
  double width = 0;
  double height = 0;
  bool operator==(const AXSize&) const = default;
};

using AXElementList = std::vector<AXElementRef>;
using AXStringList = std::vector<std::string>;

// The kinds of value an attribute can hold. Numbers are 64-bit floats; a
// boolean is its own kind, never a number 0 or 1.
using AXAttributeValue =
    std::variant<std::string, double, bool, AXPoint, AXSize, AXElementRef, AXElementList, AXStringList>;

// The platform's textual description of a value, used where a value of an
// unexpected kind is shown as text: strings as they are, numbers in shortest
// form, "true"/"false", "{x, y}", "{w, h}", "<element>", "[n elements]",
// "[a, b]".
std::string describe(const AXAttributeValue& value);

// The outcome of an attribute read: `value` is set exactly when `error` is
// success.
struct AXAttributeResult {
  AXError error = AXError::success;
  std::optional<AXAttributeValue> value;
  bool operator==(const AXAttributeResult& other) const;
};

struct AXActionNamesResult {
  AXError error = AXError::success;
  AXStringList names;  // empty unless error is success
  bool operator==(const AXActionNamesResult&) const = default;
};

// Attribute and action names of the platform vocabulary.
namespace ax {
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view identifier = "AXIdentifier";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view windows = "AXWindows";

inline constexpr std::string_view pressAction = "AXPress";
inline constexpr std::string_view raiseAction = "AXRaise";
}  // namespace ax

class AccessibilityService {
 public:
  virtual ~AccessibilityService() = default;

  // Whether this process may use the service (checked without prompting).
  virtual bool isProcessTrusted() = 0;

  // The element of the application with that process id. Never null; for a
  // process that does not exist, reads on it fail.
  virtual AXElementRef applicationElement(std::int64_t pid) = 0;

  // Reads one attribute. A null element gives illegalArgument.
  virtual AXAttributeResult copyAttributeValue(const AXElementRef& element, std::string_view attribute) = 0;

  // Writes one attribute; the platform writes only "AXPosition" (an AXPoint)
  // and "AXSize" (an AXSize) of window elements.
  virtual AXError setAttributeValue(const AXElementRef& element, std::string_view attribute,
                                    const AXAttributeValue& value) = 0;

  virtual AXActionNamesResult copyActionNames(const AXElementRef& element) = 0;

  // Performs the action; success means done.
  virtual AXError performAction(const AXElementRef& element, std::string_view action) = 0;

  // The window number (the window id used everywhere else) of a window
  // element; 0 when the element is not a window or cannot tell.
  virtual std::uint32_t windowNumber(const AXElementRef& element) = 0;
};

// ---- typed reads --------------------------------------------------------------
// Each reads one attribute and gives the value when the read succeeded and the
// value has the wanted kind; any other result counts as absent.

std::optional<std::string> readString(AccessibilityService& service, const AXElementRef& element,
                                      std::string_view attribute);
std::optional<bool> readBool(AccessibilityService& service, const AXElementRef& element,
                             std::string_view attribute);
std::optional<double> readNumber(AccessibilityService& service, const AXElementRef& element,
                                 std::string_view attribute);
std::optional<AXPoint> readPoint(AccessibilityService& service, const AXElementRef& element,
                                 std::string_view attribute);
std::optional<AXSize> readSize(AccessibilityService& service, const AXElementRef& element,
                               std::string_view attribute);
std::optional<AXElementList> readElements(AccessibilityService& service, const AXElementRef& element,
                                          std::string_view attribute);

// The application's window element whose window number is `windowID`: reads
// "AXWindows" of the application element of `pid` and takes the first match.
AXElementRef findWindowElement(AccessibilityService& service, std::int64_t pid, std::uint32_t windowID);

}  // namespace corvane::platform
