/*
 * Binds the name nodes of a syntax tree to column positions of one header, for the expression
 * compiler. findName drops a qualifier equal to the alias and looks up the node's own text; any
 * other qualifier makes the whole written span the name. bindWrittenName looks up the written text
 * from writtenNameOf, and expandStar yields every column position in header order.
 * leadingQualifier follows left operands so that a qualifier at the very start of an expression
 * can be cut off.
 */
#include "engine/expr/column_binding.h"

#include "common/text.h"

namespace tavix {

namespace {

// The qualifier node that the written text of `id` starts with: the
// qualifier of its leftmost name, when the name's span starts the node's.
NodeId leadingQualifier(const SyntaxTree& tree, NodeId id) noexcept {
  const uint32_t begin = tree[id].begin;
  // Descends through left operands of binary nodes for as long as each begins where the whole
  // expression begins; for "t.x-y" it reaches column x, whose qualifier t begins at the same
  // offset.
  for (NodeId at = id;;) {
    const Node& n = tree[at];
    if (n.kind == NodeKind::column || n.kind == NodeKind::star)
      return n.a != kNoNode && tree[n.a].begin == begin ? n.a : kNoNode;
    NodeId first = kNoNode;
    if (n.kind == NodeKind::binary) first = n.a;
    if (first == kNoNode || tree[first].begin != begin) return kNoNode;
    at = first;
  }
}

}  // namespace

std::string_view writtenNameOf(const SyntaxTree& tree, NodeId id, std::string_view alias) noexcept {
  std::string_view text = tree.spanText(id);
  const NodeId q = leadingQualifier(tree, id);
  if (q != kNoNode && !alias.empty() && equalsIgnoreCase(tree[q].text, alias))
    text = text.substr(tree[q].end - tree[q].begin + 1);
  return trim(text);
}

std::optional<size_t> FileColumnBinder::findName(const SyntaxTree& tree, NodeId id) const {
  const Node& n = tree[id];
  if (n.kind != NodeKind::column) return std::nullopt;
  if (n.a != kNoNode && !equalsIgnoreCase(tree[n.a].text, alias_)) {
    // Another qualifier: the whole text, a header name with a dot in it.
    return map_.findAnyCase(trim(tree.spanText(id)));
  }
  return map_.findAnyCase(n.text);
}

Error FileColumnBinder::bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) {
  const std::optional<size_t> column = findName(tree, id);
  if (!column) return Error::ColumnNotFound;
  slot = *column;
  return Error::ok;
}

Error FileColumnBinder::bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound,
                                        uint64_t& slot) {
  const std::optional<size_t> column = map_.findAnyCase(writtenNameOf(tree, id, alias_));
  bound = column.has_value();
  slot = column.value_or(0);
  return Error::ok;
}

Error FileColumnBinder::expandStar(const SyntaxTree& tree, NodeId id,
                                   std::vector<uint64_t>& slots) {
  slots.clear();
  const Node& n = tree[id];
  // A qualified star binds only when the table has an alias and the qualifier matches it.
  if (n.a != kNoNode && (alias_.empty() || !equalsIgnoreCase(tree[n.a].text, alias_)))
    return Error::ColumnNotFound;
  for (uint64_t c = 0; c < map_.columnCount(); ++c) slots.push_back(c);
  return Error::ok;
}

}  // namespace tavix
