#include "config/yaml_composer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "config/yaml_parser.hpp"

namespace varnhold::config::yaml {

namespace {

using Type = NodeData::Type;

// Where something is written: 1-based line and column, and the byte offset in the text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t offset = 0;
};

YamlError error_at(std::string message, Mark at) {
  return YamlError{.message = std::move(message), .line = at.line, .column = at.column};
}

std::string_view view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text));
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// Whether two nodes have the same content, the way keys are told apart: scalars by their text (so `1`
// and "1" are the same key), sequences item by item, mappings pair by pair in any order. Iterative, as
// keys may nest deeply.
bool same_content(const NodeData* a, const NodeData* b) {
  std::vector<std::pair<const NodeData*, const NodeData*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x == y) continue;
    if (x->type != y->type || x->hash != y->hash) return false;
    switch (x->type) {
      case Type::Scalar:
        if (x->text != y->text) return false;
        break;
      case Type::Sequence:
        if (x->items.size() != y->items.size()) return false;
        for (std::size_t i = 0; i < x->items.size(); ++i) todo.emplace_back(x->items[i], y->items[i]);
        break;
      case Type::Mapping: {
        if (x->pairs.size() != y->pairs.size()) return false;
        // The keys of one mapping differ, so in the order of their hashes each key of x meets the key of y
        // it may equal.
        auto by_key = [](const NodeData& map) {
          auto pairs = map.pairs;
          std::sort(pairs.begin(), pairs.end(),
                    [](const auto& l, const auto& r) { return l.first->hash < r.first->hash; });
          return pairs;
        };
        const auto xs = by_key(*x), ys = by_key(*y);
        for (std::size_t i = 0; i < xs.size(); ++i) {
          todo.emplace_back(xs[i].first, ys[i].first);
          todo.emplace_back(xs[i].second, ys[i].second);
        }
        break;
      }
    }
  }
  return true;
}

// The keys of one mapping, found by content.
class KeySet {
 public:
  const NodeData* find(const NodeData* key) const {
    auto [first, last] = by_hash_.equal_range(key->hash);
    for (auto it = first; it != last; ++it) {
      if (same_content(it->second, key)) return it->second;
    }
    return nullptr;
  }
  void insert(const NodeData* key) { by_hash_.emplace(key->hash, key); }

 private:
  std::unordered_multimap<std::uint64_t, const NodeData*> by_hash_;
};

bool is_merge_key(const NodeData& key) {
  return key.type == Type::Scalar && key.plain && key.text == "<<" &&
         (key.tag.empty() || key.tag == "tag:yaml.org,2002:merge");
}

// A merge key takes a mapping or a sequence of mappings.
bool is_merge_value(const NodeData& value) {
  if (value.type == Type::Mapping) return true;
  return value.type == Type::Sequence &&
         std::all_of(value.items.begin(), value.items.end(),
                     [](const NodeData* item) { return item->type == Type::Mapping; });
}

// The mappings of a valid merge value, in the order they take effect.
std::vector<const NodeData*> merge_sources(const NodeData& value) {
  if (value.type == Type::Mapping) return {&value};
  return value.items;
}

// Size and hash of a node whose children are complete.
void finish(NodeData& node) {
  node.complete = true;
  switch (node.type) {
    case Type::Scalar:
      node.hash = mix(std::hash<std::string_view>{}(node.text) ^ 1);
      return;
    case Type::Sequence: {
      std::uint64_t hash = 2;
      for (const NodeData* item : node.items) {
        node.expanded_size += item->expanded_size;
        hash = mix(hash * 31 + item->hash);
      }
      node.hash = hash;
      return;
    }
    case Type::Mapping: {
      std::uint64_t hash = 3;
      for (const auto& [key, value] : node.pairs) {
        node.expanded_size += key->expanded_size + value->expanded_size;
        hash += mix(key->hash * 31 + value->hash);  // in any order
      }
      node.hash = mix(hash);
      return;
    }
  }
}

class Composer {
 public:
  explicit Composer(std::string_view text) : text_(text), reader_(text) {
    if (text.starts_with("\xEF\xBB\xBF")) counted_offset_ = 3;  // libyaml skips a byte order mark uncounted
  }

  std::expected<std::unique_ptr<Tree>, YamlError> run();

 private:
  // A collection being read.
  struct Open {
    Open(NodeData& collection, Mark at, bool in_flow) : node(&collection), start(at), flow(in_flow) {}

    NodeData* node;
    Mark start;
    bool flow;                      // written in brackets or braces
    KeySet keys;                    // of a mapping: the keys written in it so far
    const NodeData* key = nullptr;  // of a mapping: the key waiting for its value
    bool has_merge = false;
  };

  std::expected<void, YamlError> on_event(const yaml_event_t& event);
  std::expected<NodeData*, YamlError> start_node(Type type, const yaml_char_t* anchor, const yaml_char_t* tag,
                                                 const yaml_mark_t& start);
  std::expected<void, YamlError> on_alias(const yaml_event_t& event);
  std::expected<void, YamlError> end_collection();
  // Hands a complete node to the collection it is in (or makes it the document's root); `at` is where
  // it is written, which for an alias is not where its node is.
  std::expected<void, YamlError> add(const NodeData& node, Mark at);
  std::optional<YamlError> name_cut_short(char sigil, std::string_view name, Mark at) const;
  void expand_merges(Open& open);
  Mark mark_of(const yaml_mark_t& mark);

  std::string_view text_;
  // libyaml counts characters, not bytes: character `counted_` starts at byte `counted_offset_`.
  std::size_t counted_ = 0;
  std::size_t counted_offset_ = 0;
  EventReader reader_;
  std::unique_ptr<Tree> tree_ = std::make_unique<Tree>();
  std::vector<Open> open_;
  std::unordered_map<std::string, NodeData*> anchors_;  // of the current document
  std::size_t aliased_nodes_ = 0;
  std::size_t documents_ = 0;
  Mark document_start_;
  const NodeData* document_root_ = nullptr;
};

Mark Composer::mark_of(const yaml_mark_t& mark) {
  // Marks come nearly in order, so the count moves on from the last one (back now and then).
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80; };
  while (counted_ < mark.index && counted_offset_ < text_.size()) {
    ++counted_offset_;
    while (counted_offset_ < text_.size() && continuation(counted_offset_)) ++counted_offset_;
    ++counted_;
  }
  while (counted_ > mark.index && counted_offset_ > 0) {
    --counted_offset_;
    while (counted_offset_ > 0 && continuation(counted_offset_)) --counted_offset_;
    --counted_;
  }
  return {mark.line + 1, mark.column + 1, counted_offset_};
}

std::expected<std::unique_ptr<Tree>, YamlError> Composer::run() {
  Event event;
  for (;;) {
    if (auto read = reader_.next(event); !read) return std::unexpected(std::move(read.error()));
    if (event->type == YAML_STREAM_END_EVENT) return std::move(tree_);
    if (auto done = on_event(*event); !done) return std::unexpected(std::move(done.error()));
  }
}

std::expected<void, YamlError> Composer::on_event(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      ++documents_;
      anchors_.clear();
      document_start_ = mark_of(event.start_mark);
      document_root_ = nullptr;
      return {};
    case YAML_DOCUMENT_END_EVENT:
      // A second document would be silently ignored; refuse it instead, once it is read whole.
      if (documents_ > 1) {
        Mark at = document_start_;
        if (document_root_ != nullptr) {
          if (auto [line, column] = position_of(*document_root_); line != 0) at = {line, column};
        }
        return std::unexpected(error_at("more than one YAML document in the file", at));
      }
      tree_->root = document_root_;
      return {};
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event.data.scalar;
      auto node = start_node(Type::Scalar, scalar.anchor, scalar.tag, event.start_mark);
      if (!node) return std::unexpected(std::move(node.error()));
      NodeData& data = **node;
      data.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
      data.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
      if (data.plain && data.text.empty()) data.line = data.column = 0;
      finish(data);
      return add(data, mark_of(event.start_mark));
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      if (open_.size() == kMaxDepth) {
        return std::unexpected(error_at(fmt::format("collections nested more than {} levels deep", kMaxDepth),
                                        mark_of(event.start_mark)));
      }
      const bool mapping = event.type == YAML_MAPPING_START_EVENT;
      const auto& start = event.data.mapping_start;
      const auto& sequence_start = event.data.sequence_start;
      auto node =
          mapping ? start_node(Type::Mapping, start.anchor, start.tag, event.start_mark)
                  : start_node(Type::Sequence, sequence_start.anchor, sequence_start.tag, event.start_mark);
      if (!node) return std::unexpected(std::move(node.error()));
      const bool flow =
          mapping ? start.style == YAML_FLOW_MAPPING_STYLE : sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      open_.emplace_back(**node, mark_of(event.start_mark), flow);
      return {};
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return end_collection();
    case YAML_ALIAS_EVENT:
      return on_alias(event);
    default:
      return {};
  }
}

// libyaml ends an anchor or alias name at the first character other than a letter, a digit, '-' or '_',
// and reads on from a '?' or ':' right after it as if a blank stood between them: `&a?b x` becomes the
// anchor `a` of the text "?b x". Such a name is refused rather than read that way.
std::optional<YamlError> Composer::name_cut_short(char sigil, std::string_view name, Mark at) const {
  // The property starts where the node does unless a tag comes first; it is the first place the name
  // is written.
  const std::size_t found = text_.find(fmt::format("{}{}", sigil, name), at.offset);
  const std::size_t next = found + 1 + name.size();
  if (found == std::string_view::npos || next >= text_.size() || (text_[next] != '?' && text_[next] != ':'))
    return std::nullopt;
  return error_at(fmt::format("the name of `{}{}` ends at '{}': names of anchors and aliases are letters, "
                              "digits, '-' and '_'",
                              sigil, name, text_[next]),
                  at);
}

std::expected<NodeData*, YamlError> Composer::start_node(Type type, const yaml_char_t* anchor,
                                                         const yaml_char_t* tag, const yaml_mark_t& start) {
  const Mark at = mark_of(start);
  if (anchor != nullptr) {
    if (auto refused = name_cut_short('&', view(anchor), at)) return std::unexpected(std::move(*refused));
  }
  NodeData& node = tree_->nodes.emplace_back();
  node.type = type;
  node.tag = view(tag);
  node.line = at.line;
  node.column = at.column;
  // A later anchor of the same name takes over from here on.
  if (anchor != nullptr) anchors_[std::string(view(anchor))] = &node;
  return &node;
}

std::expected<void, YamlError> Composer::on_alias(const yaml_event_t& event) {
  const std::string_view name = view(event.data.alias.anchor);
  const Mark at = mark_of(event.start_mark);
  if (auto refused = name_cut_short('*', name, at)) return std::unexpected(std::move(*refused));
  auto found = anchors_.find(std::string(name));
  if (found == anchors_.end())
    return std::unexpected(
        error_at(fmt::format("invalid alias *{}: no anchor of that name before it", name), at));
  const NodeData& node = *found->second;
  if (!node.complete)
    return std::unexpected(
        error_at(fmt::format("invalid alias *{}: it refers to a node that contains it", name), at));
  // Counted as the copies a reader expanding aliases would make, so that a few lines of nested aliases
  // cannot stand for millions of nodes.
  aliased_nodes_ += node.expanded_size;
  if (aliased_nodes_ > kMaxAliasedNodes) {
    return std::unexpected(
        error_at(fmt::format("aliases stand for more than {} nodes", kMaxAliasedNodes), at));
  }
  return add(node, at);
}

std::expected<void, YamlError> Composer::end_collection() {
  Open& open = open_.back();
  if (open.has_merge) expand_merges(open);
  finish(*open.node);
  const NodeData& node = *open.node;
  const Mark at = open.start;
  open_.pop_back();
  return add(node, at);
}

std::expected<void, YamlError> Composer::add(const NodeData& node, Mark at) {
  if (open_.empty()) {
    document_root_ = &node;
    return {};
  }
  Open& open = open_.back();
  if (open.node->type == Type::Sequence) {
    open.node->items.push_back(&node);
    return {};
  }
  if (open.key == nullptr) {
    // In brackets and braces libyaml takes every '?' for the explicit key indicator, where YAML reads
    // `?x` as the text "?x"; refused rather than read as the key `x`.
    if (open.flow && at.offset > 0 && text_[at.offset - 1] == '?') {
      return std::unexpected(error_at(
          "a '?' right before a key in brackets or braces is not supported; write `? key` or quote the text",
          at));
    }
    if (open.keys.find(&node) != nullptr) return std::unexpected(error_at("duplicate key", at));
    open.keys.insert(&node);
    open.key = &node;
    return {};
  }
  if (is_merge_key(*open.key)) {
    if (!is_merge_value(node)) {
      return std::unexpected(
          error_at("invalid merge key value: expected a mapping or a sequence of mappings", at));
    }
    open.has_merge = true;
  }
  open.node->pairs.emplace_back(open.key, &node);
  open.key = nullptr;
  return {};
}

// Puts the pairs of the merged mappings where their merge key was, leaving out the keys written in the
// mapping itself (they win wherever they are) and keys an earlier merged mapping already gave.
void Composer::expand_merges(Open& open) {
  std::vector<std::pair<const NodeData*, const NodeData*>> pairs;
  KeySet merged;
  for (const auto& pair : open.node->pairs) {
    if (!is_merge_key(*pair.first)) {
      pairs.push_back(pair);
      continue;
    }
    for (const NodeData* source : merge_sources(*pair.second)) {
      for (const auto& [key, value] : source->pairs) {
        const NodeData* written = open.keys.find(key);
        if ((written != nullptr && !is_merge_key(*written)) || merged.find(key) != nullptr) continue;
        merged.insert(key);
        pairs.emplace_back(key, value);
      }
    }
  }
  open.node->pairs = std::move(pairs);
}

}  // namespace

std::expected<std::unique_ptr<Tree>, YamlError> compose(std::string_view text) {
  return Composer(text).run();
}

std::pair<std::size_t, std::size_t> position_of(const NodeData& node) {
  // Down the first entries to the deepest node that has a position of its own (iterative: they may
  // nest deeply).
  std::pair<std::size_t, std::size_t> position{node.line, node.column};
  for (const NodeData* at = &node; at != nullptr;) {
    if (at->line != 0) position = {at->line, at->column};
    if (at->type == Type::Mapping && !at->pairs.empty()) {
      at = at->pairs.front().first;
    } else if (at->type == Type::Sequence && !at->items.empty()) {
      at = at->items.front();
    } else {
      at = nullptr;
    }
  }
  return position;
}

}  // namespace varnhold::config::yaml
