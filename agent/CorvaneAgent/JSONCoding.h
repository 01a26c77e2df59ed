#pragma once

#include <stdexcept>

namespace corvane {

// A value could not be written as JSON: a float to be written is NaN or
// infinite. The message that holds it is dropped by the caller.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes could not be read as the expected value. what() describes why, for
// the log line of whoever drops the input.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
