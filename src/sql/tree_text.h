// Walks of the syntax tree (syntax_tree.h) and the texts made from it: a
// node's children in order, and a span "as written" with the table
// qualifiers that a label drops.
//
// Pure functions over a finished tree; any thread may call them.
#pragma once

#include <span>
#include <unordered_set>
#include <string>
#include <string_view>

#include "sql/parsed_query.h"
#include "sql/syntax_tree.h"

namespace tavix {

// Calls `take(NodeId)` for each child of `id` in the order they were
// written: `a`, the list, `b`, `c` (a CASE's branches before its ELSE).
template <typename Take>
void forEachChild(const SyntaxTree& tree, NodeId id, Take&& take) {
  const Node& n = tree[id];
  if (n.a != kNoNode) take(n.a);
  for (uint32_t i = 0; i < n.list_count; ++i) take(tree.listItem(n, i));
  if (n.b != kNoNode) take(n.b);
  if (n.c != kNoNode) take(n.c);
}

// Calls `visit(NodeId)` for `id` and every node below it, parents before
// children. The tree's depth is bounded by the grammar (kMaxNesting), so
// the walk recurses.
template <typename Visit>
void forEachNode(const SyntaxTree& tree, NodeId id, Visit&& visit) {
  visit(id);
  forEachChild(tree, id, [&](NodeId child) { forEachNode(tree, child, visit); });
}

// The statement's bytes [begin, end) without the qualifiers ("alias.")
// of the names inside `root` whose alias is one of `aliases` (lower-cased;
// compared without regard to ASCII case): how a label drops its table
// qualifiers. May throw std::bad_alloc.
std::string textWithoutQualifiers(const SyntaxTree& tree, NodeId root, uint32_t begin,
                                  uint32_t end, std::span<const std::string_view> aliases);

// The labels expressions take without an alias: the text as written, the
// qualifiers of the statement's tables dropped and each DATE_PART('part',
// x) written as the STRFTIME('%P', x) it is read as ("STRFTIME('%m',
// sold)"). Made once per statement: a label costs its own length, however
// many tables the statement joins. May throw std::bad_alloc.
class ExpressionLabels {
 public:
  explicit ExpressionLabels(const ParsedQuery& query);
  std::string labelOf(NodeId id) const;

 private:
  const ParsedQuery& query_;
  std::unordered_set<std::string> aliases_;  // lower-cased
};

// The strftime format a DATE_PART part stands for ("%m" for month, any
// ASCII case), or empty for a word that names no part.
std::string_view datePartFormat(std::string_view part) noexcept;

// Whether a call node is DATE_PART with a part it knows, and then its
// format.
bool isDatePartCall(const SyntaxTree& tree, NodeId id, std::string_view& format) noexcept;

// The reference a name node makes, lower-cased: "name", or
// "qualifier.name" when it is qualified. How a join finds a column.
std::string columnReference(const SyntaxTree& tree, NodeId id);

// The same over a node's own span.
inline std::string nodeTextWithoutQualifiers(const SyntaxTree& tree, NodeId id,
                                             std::span<const std::string_view> aliases) {
  return textWithoutQualifiers(tree, id, tree[id].begin, tree[id].end, aliases);
}

}  // namespace tavix
