#include "CorvaneAgent/AXNode.h"

#include "CorvaneAgent/JSONCodingInternal.h"

namespace corvane {
namespace json {

void write(Writer& writer, const AXFrame& frame) {
  writer.StartObject();
  key(writer, "x");
  number(writer, frame.x);
  key(writer, "y");
  number(writer, frame.y);
  key(writer, "width");
  number(writer, frame.width);
  key(writer, "height");
  number(writer, frame.height);
  writer.EndObject();
}

void write(Writer& writer, const AXValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.payload)) {
    string(writer, *text);
  } else if (const auto* numeric = std::get_if<double>(&value.payload)) {
    number(writer, *numeric);
  } else {
    writer.Bool(std::get<bool>(value.payload));
  }
}

void write(Writer& writer, const AXNode& node) {
  writer.StartObject();
  key(writer, "id");
  string(writer, node.id);
  key(writer, "role");
  string(writer, node.role);
  if (node.subrole) {
    key(writer, "subrole");
    string(writer, *node.subrole);
  }
  if (node.title) {
    key(writer, "title");
    string(writer, *node.title);
  }
  if (node.value) {
    key(writer, "value");
    write(writer, *node.value);
  }
  if (node.description) {
    key(writer, "description");
    string(writer, *node.description);
  }
  key(writer, "enabled");
  writer.Bool(node.enabled);
  key(writer, "focused");
  writer.Bool(node.focused);
  key(writer, "frame");
  write(writer, node.frame);
  key(writer, "actions");
  writer.StartArray();
  for (const std::string& action : node.actions) string(writer, action);
  writer.EndArray();
  key(writer, "children");
  writer.StartArray();
  for (const AXNode& child : node.children) write(writer, child);
  writer.EndArray();
  key(writer, "childCount");
  writer.Int64(node.childCount);
  key(writer, "truncated");
  writer.Bool(node.truncated);
  writer.EndObject();
}

}  // namespace json

std::string encodeJSON(const AXFrame& frame) { return json::encode(frame); }
std::string encodeJSON(const AXValue& value) { return json::encode(value); }
std::string encodeJSON(const AXNode& node) { return json::encode(node); }

AXFrame decodeAXFrame(std::string_view text) {
  return json::decode<AXFrame>(text, [](const json::Value& v) { return json::readFrame(v); });
}

AXValue decodeAXValue(std::string_view text) {
  return json::decode<AXValue>(text, [](const json::Value& v) { return json::readAXValue(v); });
}

AXNode decodeAXNode(std::string_view text) {
  return json::decode<AXNode>(text, [](const json::Value& v) { return json::readNode(v); });
}

}  // namespace corvane
