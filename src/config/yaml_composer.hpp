#pragma once
// Varnhold's YAML composer: builds the node tree of a text from libyaml's events. Anchored nodes are
// shared by their aliases, never copied, and what the aliases stand for is bounded; merge keys are
// expanded; a key repeated in one mapping is refused. Used only by YamlDocument (yaml.hpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

// The most nodes the aliases of one text may stand for, counting each alias as a copy of its node.
inline constexpr std::size_t kMaxAliasedNodes = 10000;
// The deepest nesting of collections read. libyaml's work per token grows with the depth of brackets and
// braces, so that a few hundred kilobytes of them would take minutes.
inline constexpr std::size_t kMaxDepth = 1000;

struct NodeData {
  enum class Type : std::uint8_t { Scalar, Sequence, Mapping };
  Type type = Type::Scalar;
  bool plain = false;     // a scalar written without quotes or a block indicator
  bool complete = false;  // its end was read (an alias to an unfinished node would be a cycle)
  std::string tag;        // as resolved by the parser ("tag:yaml.org,2002:str", "!"), empty when none
  std::string text;       // of a scalar
  // Where the node starts, 1-based: a scalar's first character, a collection's first indicator or entry.
  // Zero for an empty plain scalar, which has no text of its own to point at.
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<const NodeData*> items;                              // of a sequence
  std::vector<std::pair<const NodeData*, const NodeData*>> pairs;  // of a mapping, merges expanded
  std::size_t expanded_size = 1;  // nodes of the subtree, each alias counted as a copy
  std::uint64_t hash = 0;         // of the content, for finding repeated keys
};

struct Tree {
  std::deque<NodeData> nodes;  // every node; the others point into it
  const NodeData* root = nullptr;
};

// The tree of the only document of `text` (root null when the text has none). Several documents,
// libyaml's errors, unknown or cyclic aliases, aliases standing for more than kMaxAliasedNodes nodes,
// nesting deeper than kMaxDepth, invalid merge values and repeated keys are errors with the position
// they refer to.
std::expected<std::unique_ptr<Tree>, YamlError> compose(std::string_view text);

// 1-based line and column of a node, {0, 0} when unknown: a collection reports its first entry
// (else where it starts).
std::pair<std::size_t, std::size_t> position_of(const NodeData& node);

}  // namespace varnhold::config::yaml
