#include "CorvaneAgent/SessionServices.h"

#include <cstdio>

namespace corvane {
namespace {

// A string literal in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quotedLiteral(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

InputError::InputError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
  switch (kind_) {
    case Kind::actionFailed: description_ = "actionFailed(" + quotedLiteral(payload_) + ")"; break;
    case Kind::elementNotFound:
      description_ = "elementNotFound(" + quotedLiteral(payload_) + ")";
      break;
    case Kind::eventCreationFailed: description_ = "eventCreationFailed"; break;
  }
}

}  // namespace corvane
