#pragma once
// One YAML document read with libyaml and Varnhold's composer (yaml_composer.hpp): repeated keys
// rejected, anchors, aliases and merge keys resolved, the expansion of aliases bounded.
// Used only by the record reader of this folder.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

struct NodeData;
struct Tree;

// A node of a YamlDocument; valid while the document lives. A null `raw` reads as null.
class Node {
 public:
  explicit Node(const NodeData* raw) : raw_(raw) {}

  // YAML 1.2 core-schema reading of a scalar; quoted and !!str scalars are always Text.
  enum class Kind { Null, Bool, Int, Float, Text, Sequence, Mapping };
  Kind kind() const;
  // The scalar's text (empty for non-scalars).
  std::string_view text() const;
  // 1-based line and column of the node's first token, when one is known.
  std::pair<std::size_t, std::size_t> position() const;
  // Pairs with scalar keys, in document order; other keys are skipped.
  std::vector<std::pair<std::string_view, Node>> entries() const;
  std::vector<Node> items() const;
  // The value of `key` in a mapping: nothing when absent, a node (maybe empty) when present.
  std::optional<Node> find(std::string_view key) const;

  // Short description for messages: "a mapping", "integer `-1`", "string \"abc\"".
  std::string describe() const;

 private:
  const NodeData* raw_;
};

class YamlDocument {
 public:
  // Parses exactly one document; an empty stream yields a document without a root.
  static std::expected<YamlDocument, YamlError> parse(std::string_view text);

  // Nothing for an empty stream or an empty document.
  std::optional<Node> root() const;

 private:
  struct Release {
    void operator()(const Tree* tree) const;
  };
  explicit YamlDocument(const Tree* tree) : tree_(tree) {}

  std::unique_ptr<const Tree, Release> tree_;
};

}  // namespace varnhold::config::yaml
