/*
 * Gives a typed, read-only view of the tree that the composer builds from YAML text.
 * YamlDocument::parse passes the text to `compose` and takes ownership of the resulting tree;
 * root() then hands out a Node, from which entries(), items() and find() lead to the others. Nodes
 * and the string views they return point into that tree, so the document must outlive them. A
 * scalar's kind is worked out from its text at each call, not stored.
 */
#include "config/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/yaml_composer.hpp"

namespace varnhold::config::yaml {

namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The cast matters: the <cctype> functions are undefined for negative char values, which bytes
// above 127 may be.
bool all_of(std::string_view text, int (*pred)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

bool is_octal_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("01234567") == std::string_view::npos;
}

// Removes one sign at most, so "--1" is no number and stays text.
std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

// The prefixed forms take no sign: "0x1F" is an integer, "-0x1F" is text. A leading zero alone
// does not mean octal, so "017" counts as decimal.
bool is_int(std::string_view text) {
  if (text.starts_with("0o")) return is_octal_digits(text.substr(2));
  if (text.starts_with("0x")) return all_of(text.substr(2), isxdigit);
  return all_of(without_sign(text), isdigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?  and the infinities and NaN.
bool is_float(std::string_view text) {
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view body = without_sign(text);
  if (one_of(body, {".inf", ".Inf", ".INF"})) return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) ++i;
    return i - start;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (whole == 0 && fraction == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters make it text: "1.2.3" stops at i = 3 of 5.
  return i == body.size();
}

}  // namespace

Node::Kind Node::kind() const {
  if (raw_ == nullptr) return Kind::Null;
  switch (raw_->type) {
    case NodeData::Type::Sequence:
      return Kind::Sequence;
    case NodeData::Type::Mapping:
      return Kind::Mapping;
    case NodeData::Type::Scalar:
      break;
  }
  if (raw_->tag == "tag:yaml.org,2002:str" || raw_->tag == "!") return Kind::Text;
  if (!raw_->plain) return Kind::Text;
  std::string_view s = text();
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Kind::Null;
  if (one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Kind::Bool;
  // Integers are tested first because is_float also accepts plain digits such as "12".
  if (is_int(s)) return Kind::Int;
  if (is_float(s)) return Kind::Float;
  return Kind::Text;
}

std::string_view Node::text() const {
  if (raw_ == nullptr || raw_->type != NodeData::Type::Scalar) return {};
  return raw_->text;
}

std::pair<std::size_t, std::size_t> Node::position() const {
  if (raw_ == nullptr) return {0, 0};
  return position_of(*raw_);
}

std::vector<std::pair<std::string_view, Node>> Node::entries() const {
  std::vector<std::pair<std::string_view, Node>> out;
  if (raw_ == nullptr || raw_->type != NodeData::Type::Mapping) return out;
  for (const auto& [key, value] : raw_->pairs) {
    if (key->type == NodeData::Type::Scalar) out.emplace_back(key->text, Node(value));
  }
  return out;
}

std::vector<Node> Node::items() const {
  std::vector<Node> out;
  if (raw_ == nullptr || raw_->type != NodeData::Type::Sequence) return out;
  for (const NodeData* item : raw_->items) out.emplace_back(item);
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
  // entries() builds a new vector for each lookup, so a caller reading many keys does better to
  // walk entries() once.
  for (const auto& [name, value] : entries()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string Node::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", text());
    case Kind::Int:
      return fmt::format("integer `{}`", text());
    case Kind::Float:
      return fmt::format("floating point `{}`", text());
    case Kind::Text:
      return "string " + quoted(text());
    case Kind::Sequence:
      return "a sequence";
    case Kind::Mapping:
      return "a mapping";
  }
  return "a value";
}

// Defined here because the header only declares Tree, and deleting it needs the complete type.
void YamlDocument::Release::operator()(const Tree* tree) const {
  delete tree;
}

std::expected<YamlDocument, YamlError> YamlDocument::parse(std::string_view text) {
  auto tree = compose(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return YamlDocument(tree->release());
}

std::optional<Node> YamlDocument::root() const {
  if (!tree_ || tree_->root == nullptr) return std::nullopt;
  return Node(tree_->root);
}

}  // namespace varnhold::config::yaml
