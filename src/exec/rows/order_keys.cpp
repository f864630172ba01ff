#include "exec/rows/order_keys.h"

#include <optional>

#include "common/number_rule.h"
#include "engine/expr/column_binding.h"
#include "sql/tree_printer.h"

namespace tavix {

OrderKeyMatcher::OrderKeyMatcher(const ParsedQuery& query, std::span<const FieldSlice> labels)
    : query_(query), column_count_(labels.size()) {
  if (query.joins.empty()) dropped_ = query.from_alias;
  for (size_t i = 0; i < labels.size(); ++i) by_label_.try_emplace(toLowerCopy(labels[i]), i);
  if (query.select_star) return;
  const SyntaxTree& tree = *query.tree;
  for (size_t i = 0; i < query.items.size() && i < labels.size(); ++i)
    by_expression_.try_emplace(expressionKey(tree, query.items[i].expr, dropped_), i);
}

bool OrderKeyMatcher::find(NodeId key, uint64_t& index) const {
  const SyntaxTree& tree = *query_.tree;
  const Node& n = tree[key];
  uint64_t position = 0;
  if (n.kind == NodeKind::number && parseInteger<uint64_t>(n.text, position) == Error::ok &&
      position >= 1 && position <= column_count_) {
    index = position - 1;
    return true;
  }
  const bool bare_name = n.kind == NodeKind::column && n.a == kNoNode;
  const std::string label = toLowerCopy(bare_name ? n.text : trim(tree.spanText(key)));
  if (const auto at = by_label_.find(label); at != by_label_.end()) {
    index = at->second;
    return true;
  }
  if (const auto at = by_expression_.find(expressionKey(tree, key, dropped_));
      at != by_expression_.end()) {
    index = at->second;
    return true;
  }
  return false;
}

Error resolveSortKeySources(const ParsedQuery& query, const OutputColumns& columns,
                            const ColumnIndexMap& map, std::vector<SortKeySource>& out) {
  const OrderKeyMatcher matcher(query, columns.labels);
  FileColumnBinder binder(map, query.from_alias);
  const SyntaxTree& tree = *query.tree;
  return resolveOrderKeyNodes(
      query, matcher,
      [&](NodeId key, uint64_t& index) {
        bool bound = false;
        uint64_t slot = 0;
        if (tree[key].kind == NodeKind::column) {
          bound = binder.bindColumn(tree, key, slot) == Error::ok;
        } else {
          TAVIX_TRY(binder.bindWrittenName(tree, key, bound, slot));
        }
        if (!bound) return Error::OrderByColumnNotFound;
        index = slot;
        return Error::ok;
      },
      out);
}

}  // namespace tavix
