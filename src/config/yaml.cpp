#include "config/yaml.hpp"

#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "config/yaml_parser.hpp"
#include "config/yaml_precheck.hpp"

namespace varnhold::config::yaml {

namespace {

struct DocumentRelease {
  void operator()(fy_document* doc) const { fy_document_destroy(doc); }
};

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool all_of(std::string_view text, int (*pred)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

bool is_octal_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("01234567") == std::string_view::npos;
}

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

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
  if (whole == 0 && fraction == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == body.size();
}

}  // namespace

Node::Kind Node::kind() const {
  if (raw_ == nullptr) return Kind::Null;
  switch (fy_node_get_type(raw_)) {
    case FYNT_SEQUENCE:
      return Kind::Sequence;
    case FYNT_MAPPING:
      return Kind::Mapping;
    case FYNT_SCALAR:
      break;
  }
  size_t tag_length = 0;
  const char* tag = fy_node_get_tag(raw_, &tag_length);
  if (tag != nullptr && tag_length > 0) {
    std::string_view t(tag, tag_length);
    if (t == "tag:yaml.org,2002:str" || t == "!") return Kind::Text;
  }
  if (fy_node_get_style(raw_) != FYNS_PLAIN) return Kind::Text;
  std::string_view s = text();
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Kind::Null;
  if (one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Kind::Bool;
  if (is_int(s)) return Kind::Int;
  if (is_float(s)) return Kind::Float;
  return Kind::Text;
}

std::string_view Node::text() const {
  if (raw_ == nullptr || fy_node_get_type(raw_) != FYNT_SCALAR) return {};
  size_t length = 0;
  const char* data = fy_node_get_scalar(raw_, &length);
  return data == nullptr ? std::string_view{} : std::string_view(data, length);
}

std::pair<std::size_t, std::size_t> Node::position() const {
  if (raw_ == nullptr) return {0, 0};
  switch (fy_node_get_type(raw_)) {
    case FYNT_SCALAR: {
      fy_token* token = fy_node_get_scalar_token(raw_);
      const fy_mark* mark = token != nullptr ? fy_token_start_mark(token) : nullptr;
      if (mark == nullptr) return {0, 0};
      return {static_cast<std::size_t>(mark->line) + 1, static_cast<std::size_t>(mark->column) + 1};
    }
    case FYNT_MAPPING: {
      void* iter = nullptr;
      fy_node_pair* pair = fy_node_mapping_iterate(raw_, &iter);
      return pair == nullptr ? std::pair<std::size_t, std::size_t>{0, 0}
                             : Node(fy_node_pair_key(pair)).position();
    }
    case FYNT_SEQUENCE: {
      void* iter = nullptr;
      fy_node* item = fy_node_sequence_iterate(raw_, &iter);
      return item == nullptr ? std::pair<std::size_t, std::size_t>{0, 0} : Node(item).position();
    }
  }
  return {0, 0};
}

std::vector<std::pair<std::string_view, Node>> Node::entries() const {
  std::vector<std::pair<std::string_view, Node>> out;
  if (raw_ == nullptr || fy_node_get_type(raw_) != FYNT_MAPPING) return out;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(raw_, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR) continue;
    out.emplace_back(Node(key).text(), Node(fy_node_pair_value(pair)));
  }
  return out;
}

std::vector<Node> Node::items() const {
  std::vector<Node> out;
  if (raw_ == nullptr || fy_node_get_type(raw_) != FYNT_SEQUENCE) return out;
  void* iter = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(raw_, &iter)) out.emplace_back(item);
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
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

void YamlDocument::Release::operator()(fy_document* doc) const {
  fy_document_destroy(doc);
}

std::expected<YamlDocument, YamlError> YamlDocument::parse(std::string_view text) {
  if (auto refused = precheck(text)) return std::unexpected(std::move(*refused));

  ParserSession session;
  if (auto error = session.open(text)) return std::unexpected(std::move(*error));
  std::unique_ptr<fy_document, DocumentRelease> doc(fy_parse_load_document(session.parser()));
  if (auto error = session.error()) return std::unexpected(std::move(*error));
  if (!doc) {
    if (fy_parser_get_stream_error(session.parser()))
      return std::unexpected(YamlError{.message = "invalid YAML"});
    return YamlDocument(nullptr);  // nothing but blanks and comments
  }
  // A second document would be silently ignored; refuse it instead.
  std::unique_ptr<fy_document, DocumentRelease> extra(fy_parse_load_document(session.parser()));
  if (auto error = session.error()) return std::unexpected(std::move(*error));
  if (extra) {
    auto [line, column] = Node(fy_document_root(extra.get())).position();
    return std::unexpected(
        YamlError{.message = "more than one YAML document in the file", .line = line, .column = column});
  }
  return YamlDocument(doc.release());
}

std::optional<Node> YamlDocument::root() const {
  if (!doc_) return std::nullopt;
  fy_node* root = fy_document_root(doc_.get());
  if (root == nullptr) return std::nullopt;
  return Node(root);
}

}  // namespace varnhold::config::yaml
