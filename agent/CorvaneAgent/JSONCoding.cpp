#include "CorvaneAgent/JSONCodingInternal.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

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

// True when decoded string bytes hold a UTF-16 surrogate encoded as if it
// were a code point (ED A0..BF xx). The reader refuses such bytes in the input
// but produces them itself for a lone low-surrogate escape such as "\udc00".
// In valid UTF-8 an ED byte always leads a sequence, so its next byte is the
// one that decides.
bool holdsEncodedSurrogate(const char* text, rapidjson::SizeType length) {
  const char* end = text + length;
  for (const char* at = text;
       (at = static_cast<const char*>(std::memchr(at, 0xED, static_cast<std::size_t>(end - at)))) !=
       nullptr;
       ++at) {
    if (end - at > 1 && static_cast<unsigned char>(at[1]) >= 0xA0) return true;
  }
  return false;
}

// Passes the reader's events on to a document. Numbers arrive as their text
// (kParseNumbersAsStringsFlag) and are converted with std::from_chars, which
// is exact for every input, including zeros with huge exponents. Strings and
// keys holding an encoded surrogate are refused. A refusal stops the reader
// and leaves its reason in failure().
class CheckedHandler {
 public:
  using Ch = char;

  explicit CheckedHandler(rapidjson::Document& document) : document_(document) {}

  const char* failure() const { return failure_; }

  bool Null() { return document_.Null(); }
  bool Bool(bool flag) { return document_.Bool(flag); }
  bool Int(int number) { return document_.Int(number); }
  bool Uint(unsigned number) { return document_.Uint(number); }
  bool Int64(std::int64_t number) { return document_.Int64(number); }
  bool Uint64(std::uint64_t number) { return document_.Uint64(number); }
  bool Double(double number) { return document_.Double(number); }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const char* end = text + length;
    bool integral = std::none_of(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    if (integral) {
      std::int64_t signedNumber = 0;
      if (auto [ptr, ec] = std::from_chars(text, end, signedNumber); ec == std::errc() && ptr == end) {
        return document_.Int64(signedNumber);
      }
      std::uint64_t unsignedNumber = 0;
      if (auto [ptr, ec] = std::from_chars(text, end, unsignedNumber);
          ec == std::errc() && ptr == end) {
        return document_.Uint64(unsignedNumber);
      }
    }
    double number = 0;
    auto [ptr, ec] = std::from_chars(text, end, number);
    if (ec != std::errc() || ptr != end) return refuse("number out of range of a double");
    return document_.Double(number);
  }

  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (holdsEncodedSurrogate(text, length)) return refuse(kSurrogate);
    return document_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (holdsEncodedSurrogate(text, length)) return refuse(kSurrogate);
    return document_.Key(text, length, copy);
  }

  bool StartObject() { return document_.StartObject(); }
  bool EndObject(rapidjson::SizeType memberCount) { return document_.EndObject(memberCount); }
  bool StartArray() { return document_.StartArray(); }
  bool EndArray(rapidjson::SizeType elementCount) { return document_.EndArray(elementCount); }

 private:
  static constexpr const char* kSurrogate = "invalid UTF-16 surrogate escape in string";

  bool refuse(const char* reason) {
    failure_ = reason;
    return false;
  }

  rapidjson::Document& document_;
  const char* failure_ = nullptr;
};

}  // namespace

void parse(rapidjson::Document& document, std::string_view json) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream memory(json.data(), json.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  rapidjson::Reader reader;
  CheckedHandler handler(document);
  auto generator = [&](rapidjson::Document&) {
    return !reader.Parse<kFlags>(stream, handler).IsError();
  };
  document.Populate(generator);
  if (reader.HasParseError()) {
    const char* reason = handler.failure() != nullptr
                             ? handler.failure()
                             : rapidjson::GetParseError_En(reader.GetParseErrorCode());
    throw DecodingError(std::string("invalid JSON: ") + reason + " at offset " +
                        std::to_string(reader.GetErrorOffset()));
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
