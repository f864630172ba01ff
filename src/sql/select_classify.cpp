/*
 * Classifies the select list by walking each item's subtree with forEachNode. callsAggregate and
 * isConstantExpression visit every node of the subtree, with no early stop. describeSelectList
 * sorts each item into aggregate, constant or neither, and sets the two flags from the item's top
 * node. SELECT * and a query with no tree give the default forms.
 */
#include "sql/select_classify.h"

#include "common/text.h"
#include "sql/aggregate_names.h"
#include "sql/tree_text.h"

namespace tavix {

bool callsAggregate(const SyntaxTree& tree, NodeId id) noexcept {
  bool found = false;
  forEachNode(tree, id, [&](NodeId at) {
    const Node& n = tree[at];
    if (n.kind == NodeKind::call && findAggregateName(n.text) != nullptr) found = true;
  });
  return found;
}

bool isConstantExpression(const SyntaxTree& tree, NodeId id) noexcept {
  bool constant = true;
  forEachNode(tree, id, [&](NodeId at) {
    const Node& n = tree[at];
    if (n.kind == NodeKind::column || n.kind == NodeKind::star ||
        (n.kind == NodeKind::call && findAggregateName(n.text) != nullptr))
      constant = false;
  });
  return constant;
}

SelectForms describeSelectList(const ParsedQuery& query) noexcept {
  SelectForms forms;
  if (query.select_star || !query.tree) return forms;
  const SyntaxTree& tree = *query.tree;
  for (const SelectItem& item : query.items) {
    const Node& n = tree[item.expr];
    // An item that calls an aggregate is never counted as a constant as well, because the else
    // branch skips it.
    if (callsAggregate(tree, item.expr)) {
      ++forms.aggregates;
    } else if (isConstantExpression(tree, item.expr)) {
      ++forms.constants;
    }
    if (n.kind == NodeKind::column || n.kind == NodeKind::star) continue;
    forms.computed = true;
    // Only a round call at the item's top is exempt: "round(a) + 1" has a binary top node and
    // still sets scalar_exprs.
    const bool round = n.kind == NodeKind::call && equalsIgnoreCase(n.text, "round");
    if (!round && !callsAggregate(tree, item.expr)) forms.scalar_exprs = true;
  }
  return forms;
}

}  // namespace tavix
