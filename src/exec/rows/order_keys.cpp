/*
 * Matches ORDER BY keys against output columns and resolves where each key's value comes from.
 * OrderKeyMatcher indexes labels and select expressions once per statement. For each key,
 * resolveSortKeys tries that matcher, then the computed values after the written ones, then the
 * binder's columns. resolveSortKeySources supplies a FileColumnBinder over the header map.
 */
#include "exec/rows/order_keys.h"

#include <algorithm>
#include <optional>

#include "common/number_rule.h"
#include "engine/expr/column_binding.h"
#include "sql/tree_printer.h"

namespace tavix {

OrderKeyMatcher::OrderKeyMatcher(const ParsedQuery& query, std::span<const FieldSlice> labels,
                                 std::span<const uint64_t> item_columns)
    : query_(query), column_count_(labels.size()) {
  // With no joins, the FROM alias is what expressionKey is told to drop. With joins, dropped_
  // stays empty.
  if (query.joins.empty()) dropped_ = query.from_alias;
  // try_emplace keeps the first column for a repeated lowercased label, so a name stands for its
  // first column.
  for (size_t i = 0; i < labels.size(); ++i) by_label_.try_emplace(toLowerCopy(labels[i]), i);
  if (query.select_star) return;
  const SyntaxTree& tree = *query.tree;
  for (size_t i = 0; i < query.items.size(); ++i) {
    const uint64_t column = item_columns.empty() ? i : item_columns[i];
    // Items whose column is out of range, such as a "*" item's UINT64_MAX, are not indexed.
    if (column >= labels.size()) continue;
    by_expression_.try_emplace(expressionKey(tree, query.items[i].expr, dropped_), column);
  }
}

bool OrderKeyMatcher::find(NodeId key, uint64_t& index) const {
  const SyntaxTree& tree = *query_.tree;
  const Node& n = tree[key];
  uint64_t position = 0;
  // Over three columns, key "2" gives index 1. Keys "0" and "4" fall through to label matching.
  if (n.kind == NodeKind::number && parseInteger<uint64_t>(n.text, position) == Error::ok &&
      position >= 1 && position <= column_count_) {
    index = position - 1;
    return true;
  }
  const bool bare_name = n.kind == NodeKind::column && n.a == kNoNode;
  // A bare column name is matched by its name; any other key by its trimmed source text. Both are
  // lowercased.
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

Error resolveSortKeys(const ParsedQuery& query, std::span<const FieldSlice> labels,
                      std::span<const uint64_t> item_columns, std::span<const NodeId> sorted_keys,
                      ExprBinder& binder, std::vector<SortKeySource>& out) {
  const OrderKeyMatcher matcher(query, labels, item_columns);
  const SyntaxTree& tree = *query.tree;
  out.clear();
  for (const OrderKey& key : query.order_keys) {
    SortKeySource source;
    source.descending = key.descending;
    // The entry is pushed before it is filled, so `out` keeps one entry per key, in key order.
    out.push_back(source);
    SortKeySource& s = out.back();
    if (matcher.find(key.expr, s.index)) continue;
    // A value computed after the written ones.
    const auto sorted = std::find(sorted_keys.begin(), sorted_keys.end(), key.expr);
    if (sorted != sorted_keys.end()) {
      // With 3 labels, the second entry of sorted_keys maps to index 4.
      s.index = labels.size() + static_cast<uint64_t>(sorted - sorted_keys.begin());
      continue;
    }
    // A column of the row.
    s.from_output = false;
    bool bound = false;
    if (tree[key.expr].kind == NodeKind::column) {
      const Error e = binder.bindColumn(tree, key.expr, s.index);
      // ColumnNotFound only leaves `bound` false, which becomes OrderByColumnNotFound below. Any
      // other error returns as is.
      if (e != Error::ColumnNotFound) TAVIX_TRY(e);
      bound = e == Error::ok;
    } else {
      TAVIX_TRY(binder.bindWrittenName(tree, key.expr, bound, s.index));
    }
    if (!bound) return Error::OrderByColumnNotFound;
  }
  return Error::ok;
}

Error resolveSortKeySources(const ParsedQuery& query, const OutputColumns& columns,
                            const ColumnIndexMap& map, std::vector<SortKeySource>& out) {
  FileColumnBinder binder(map, query.from_alias);
  return resolveSortKeys(query, columns.labels, columns.item_columns, columns.sorted_keys, binder,
                         out);
}

}  // namespace tavix
