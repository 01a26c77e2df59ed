#pragma once

// RapidJSON-facing helpers shared by the units that code the protocol's
// values. Included by .cpp files only, so RapidJSON stays out of headers.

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

// Shortest text that reads back to the same double.
inline void number(Writer& writer, double value) {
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
