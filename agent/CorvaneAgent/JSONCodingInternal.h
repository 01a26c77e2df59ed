#pragma once

// RapidJSON-facing helpers shared by the units that code the protocol's
// values. Included by .cpp files only, so RapidJSON stays out of headers.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/JSONCoding.h"

namespace corvane {
struct WindowInfo;
struct AXDeltaChange;
struct ClientMessage;
struct ServerMessage;
}  // namespace corvane

namespace corvane::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using Value = rapidjson::Value;

// Deepest nesting of accessibility nodes a decoder accepts; far beyond any
// real tree, and low enough that recursion can never exhaust the stack.
inline constexpr int kMaxNodeDepth = 512;

inline void key(Writer& writer, std::string_view name) {
  writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

inline void string(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Shortest text that reads back to the same double; -0 is written as 0.
//
// Most numbers of an accessibility tree are integers or multiples of 1/1024
// (points, half and quarter points, slider steps), and these are written
// straight from their exact decimal expansion instead of by std::to_chars:
//  - an integer below 2^53 as an integer;
//  - k/1024 below 1e5 as its integer part, '.', and the digits of the
//    fraction, which is odd/2^n (n <= 10) and so ends after exactly n digits:
//    odd * 5^n. That makes at most 5 + 10 = 15 significant digits, and no two
//    decimals of 15 or fewer significant digits read as the same double, so
//    the exact expansion is the shortest text that reads back.
// Everything else goes through std::to_chars.
inline void number(Writer& writer, double value) {
  double magnitude = std::fabs(value);
  if (magnitude < 0x1p53) {  // false for NaN and the infinities
    auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      writer.Int64(whole);
      return;
    }
    double scaled = value * 1024;  // exact: a power of two
    if (magnitude < 1e5 && static_cast<double>(static_cast<std::int64_t>(scaled)) == scaled) {
      static constexpr std::uint64_t kPowersOf5[] = {1,     5,      25,      125,     625,
                                                     3125,  15625,  78125,   390625,  1953125,
                                                     9765625};
      auto units = static_cast<std::uint64_t>(std::fabs(scaled));
      std::uint64_t fraction = units % 1024;  // not 0: the value is not an integer
      int zeros = std::countr_zero(fraction);
      int digits = 10 - zeros;
      fraction = (fraction >> zeros) * kPowersOf5[digits];

      char buffer[24];
      char* end = buffer + sizeof buffer;
      char* at = end;
      for (int i = 0; i < digits; ++i) {
        *--at = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      *--at = '.';
      std::uint64_t integer = units / 1024;
      do {
        *--at = static_cast<char>('0' + integer % 10);
        integer /= 10;
      } while (integer != 0);
      if (value < 0) *--at = '-';
      writer.RawValue(at, static_cast<std::size_t>(end - at), rapidjson::kNumberType);
      return;
    }
  }
  if (!std::isfinite(value)) {
    throw EncodingError("cannot encode a non-finite number");
  }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  writer.RawValue(buffer, static_cast<std::size_t>(result.ptr - buffer), rapidjson::kNumberType);
}

void write(Writer& writer, const AXFrame& frame);
void write(Writer& writer, const AXValue& value);
void write(Writer& writer, const AXNode& node);
void write(Writer& writer, const WindowInfo& window);
void write(Writer& writer, const AXDeltaChange& change);
void write(Writer& writer, const ClientMessage& message);
void write(Writer& writer, const ServerMessage& message);

template <typename T>
std::string encode(const T& value) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  write(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Parses text into `document`; throws DecodingError when it is not JSON.
void parse(rapidjson::Document& document, std::string_view json);

const Value& object(const Value& value, std::string_view what);
// The member, or null when the key is missing.
const Value* find(const Value& object, std::string_view name);
const Value& require(const Value& object, std::string_view name);

std::string readString(const Value& object, std::string_view name);
std::optional<std::string> readOptionalString(const Value& object, std::string_view name);
bool readBool(const Value& object, std::string_view name);
double readFloat(const Value& object, std::string_view name);
std::int64_t readInteger(const Value& object, std::string_view name);

AXFrame readFrame(const Value& value);
AXValue readAXValue(const Value& value);
AXNode readNode(const Value& value, int depth = 0);

template <typename T, typename Read>
T decode(std::string_view json, Read read) {
  rapidjson::Document document;
  parse(document, json);
  return read(static_cast<const Value&>(document));
}

}  // namespace corvane::json
