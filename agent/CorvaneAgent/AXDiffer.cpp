#include "CorvaneAgent/AXDiffer.h"

#include <charconv>
#include <unordered_set>
#include <utility>

namespace corvane {

namespace {

void appendNumber(std::string& out, double number) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (error != std::errc{}) return;  // cannot happen: 64 bytes hold any double
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // Integral values keep a fraction digit; exponent forms, inf and nan stay
  // as they are.
  if (text.find_first_of(".eEin") == std::string_view::npos) out += ".0";
}

}  // namespace

AXNode AXDiffer::flatCopy(const AXNode& node) {
  AXNode flat;
  flat.id = node.id;
  flat.role = node.role;
  flat.subrole = node.subrole;
  flat.title = node.title;
  flat.value = node.value;
  flat.description = node.description;
  flat.enabled = node.enabled;
  flat.focused = node.focused;
  flat.frame = node.frame;
  flat.actions = node.actions;
  flat.childCount = node.childCount;
  flat.truncated = node.truncated;
  return flat;
}

void AXDiffer::flatten(const AXNode& node, AXFlatTree& into, std::optional<std::string_view> parentId,
                       std::int64_t index) {
  struct Pending {
    const AXNode* node;
    std::optional<std::string_view> parentId;
    std::int64_t index;
  };
  std::vector<Pending> stack{{&node, parentId, index}};
  while (!stack.empty()) {
    Pending item = stack.back();
    stack.pop_back();
    const AXNode& current = *item.node;
    const std::string_view id = current.id;

    if (into.nodes.insert_or_assign(id, &current).second) into.order.push_back(id);
    // A duplicate id takes the fields, parent and position of the later node.
    if (item.parentId) {
      into.parents.insert_or_assign(id, *item.parentId);
    } else {
      into.parents.erase(id);
    }
    if (into.withIndexes) into.indexes.insert_or_assign(id, item.index);

    // Push in reverse so the children are visited in order.
    for (std::size_t i = current.children.size(); i-- > 0;) {
      stack.push_back({&current.children[i], id, static_cast<std::int64_t>(i)});
    }
  }
}

std::map<std::string, AXValue> AXDiffer::fieldDiff(const AXNode& previous, const AXNode& current) {
  std::map<std::string, AXValue> fields;
  if (current.title && current.title != previous.title) {
    fields.emplace("title", AXValue::string(*current.title));
  }
  if (current.value && current.value != previous.value) {
    fields.emplace("value", *current.value);
  }
  if (current.description && current.description != previous.description) {
    fields.emplace("description", AXValue::string(*current.description));
  }
  if (current.enabled != previous.enabled) {
    fields.emplace("enabled", AXValue::boolean(current.enabled));
  }
  if (current.focused != previous.focused) {
    fields.emplace("focused", AXValue::boolean(current.focused));
  }
  if (current.frame != previous.frame) {
    fields.emplace("frame", AXValue::string(frameString(current.frame)));
  }
  return fields;
}

std::string AXDiffer::frameString(const AXFrame& frame) {
  std::string out;
  out.reserve(48);
  appendNumber(out, frame.x);
  out += ',';
  appendNumber(out, frame.y);
  out += ',';
  appendNumber(out, frame.width);
  out += ',';
  appendNumber(out, frame.height);
  return out;
}

std::vector<AXDeltaChange> AXDiffer::diff(const AXNode& previous, const AXNode& current) {
  AXFlatTree before;
  flatten(previous, before);
  AXFlatTree after;
  after.withIndexes = true;
  flatten(current, after);

  std::vector<AXDeltaChange> removals;
  std::vector<AXDeltaChange> additions;
  std::vector<AXDeltaChange> updates;

  for (std::string_view id : before.order) {
    if (!after.nodes.contains(id)) removals.push_back({AXDeltaChange::Remove{std::string(id)}});
  }
  for (std::string_view id : after.order) {
    const AXNode& node = *after.nodes.at(id);
    auto previousNode = before.nodes.find(id);
    if (previousNode == before.nodes.end()) {
      auto parent = after.parents.find(id);
      auto index = after.indexes.find(id);
      additions.push_back({AXDeltaChange::Add{
          std::string(id), parent == after.parents.end() ? std::string() : std::string(parent->second),
          index == after.indexes.end() ? 0 : index->second, flatCopy(node)}});
    } else {
      std::map<std::string, AXValue> fields = fieldDiff(*previousNode->second, node);
      if (!fields.empty()) updates.push_back({AXDeltaChange::Update{std::string(id), std::move(fields)}});
    }
  }

  std::vector<AXDeltaChange> changes;
  changes.reserve(removals.size() + additions.size() + updates.size());
  for (auto* group : {&removals, &additions, &updates}) {
    for (AXDeltaChange& change : *group) changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace corvane
