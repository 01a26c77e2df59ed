#include "CorvaneAgent/JSONCodingInternal.h"

namespace corvane::json {
namespace {

std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '"';
  text += name;
  text += '"';
  return text;
}

[[noreturn]] void wrongType(std::string_view name, std::string_view expected) {
  throw DecodingError("value of key " + quoted(name) + " is not " + std::string(expected));
}

}  // namespace

void parse(rapidjson::Document& document, std::string_view json) {
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  document.Parse<kFlags>(json.data(), json.size());
  if (document.HasParseError()) {
    throw DecodingError(std::string("invalid JSON: ") +
                        rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                        std::to_string(document.GetErrorOffset()));
  }
}

const Value& object(const Value& value, std::string_view what) {
  if (!value.IsObject()) throw DecodingError(std::string(what) + " is not a JSON object");
  return value;
}

const Value* find(const Value& object, std::string_view name) {
  auto member = object.FindMember(
      Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
  return member == object.MemberEnd() ? nullptr : &member->value;
}

const Value& require(const Value& object, std::string_view name) {
  const Value* value = find(object, name);
  if (value == nullptr) throw DecodingError("missing key " + quoted(name));
  if (value->IsNull()) throw DecodingError("value of key " + quoted(name) + " is null");
  return *value;
}

std::string readString(const Value& object, std::string_view name) {
  const Value& value = require(object, name);
  if (!value.IsString()) wrongType(name, "a string");
  return std::string(value.GetString(), value.GetStringLength());
}

std::optional<std::string> readOptionalString(const Value& object, std::string_view name) {
  const Value* value = find(object, name);
  if (value == nullptr || value->IsNull()) return std::nullopt;
  if (!value->IsString()) wrongType(name, "a string");
  return std::string(value->GetString(), value->GetStringLength());
}

bool readBool(const Value& object, std::string_view name) {
  const Value& value = require(object, name);
  if (!value.IsBool()) wrongType(name, "a boolean");
  return value.GetBool();
}

double readFloat(const Value& object, std::string_view name) {
  const Value& value = require(object, name);
  if (!value.IsNumber()) wrongType(name, "a number");
  return value.GetDouble();
}

std::int64_t readInteger(const Value& object, std::string_view name) {
  const Value& value = require(object, name);
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsDouble()) {
    // An integral number written with a fraction or exponent (7.0, 1e3).
    double number = value.GetDouble();
    if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  wrongType(name, "a 64-bit integer");
}

AXFrame readFrame(const Value& value) {
  object(value, "frame");
  return AXFrame{readFloat(value, "x"), readFloat(value, "y"), readFloat(value, "width"),
                 readFloat(value, "height")};
}

AXValue readAXValue(const Value& value) {
  if (value.IsBool()) return AXValue::boolean(value.GetBool());
  if (value.IsNumber()) return AXValue::number(value.GetDouble());
  if (value.IsString()) {
    return AXValue::string(std::string(value.GetString(), value.GetStringLength()));
  }
  throw DecodingError("AXValue must be string, number, or bool");
}

AXNode readNode(const Value& value, int depth) {
  if (depth > kMaxNodeDepth) throw DecodingError("accessibility tree nested too deeply");
  object(value, "node");
  AXNode node;
  node.id = readString(value, "id");
  node.role = readString(value, "role");
  node.subrole = readOptionalString(value, "subrole");
  node.title = readOptionalString(value, "title");
  if (const Value* nodeValue = find(value, "value"); nodeValue != nullptr && !nodeValue->IsNull()) {
    node.value = readAXValue(*nodeValue);
  }
  node.description = readOptionalString(value, "description");
  node.enabled = readBool(value, "enabled");
  node.focused = readBool(value, "focused");
  node.frame = readFrame(require(value, "frame"));

  const Value& actions = require(value, "actions");
  if (!actions.IsArray()) wrongType("actions", "an array");
  node.actions.reserve(actions.Size());
  for (const Value& action : actions.GetArray()) {
    if (!action.IsString()) wrongType("actions", "an array of strings");
    node.actions.emplace_back(action.GetString(), action.GetStringLength());
  }

  const Value& children = require(value, "children");
  if (!children.IsArray()) wrongType("children", "an array");
  node.children.reserve(children.Size());
  for (const Value& child : children.GetArray()) {
    node.children.push_back(readNode(child, depth + 1));
  }

  node.childCount = readInteger(value, "childCount");
  node.truncated = readBool(value, "truncated");
  return node;
}

}  // namespace corvane::json
