#include "exec/rows/order_keys.h"

#include <optional>

#include "common/number_rule.h"
#include "engine/expr/column_binding.h"
#include "sql/select_item.h"
#include "sql/tree_printer.h"

namespace tavix {

OrderKeyNames::OrderKeyNames(std::span<const FieldSlice> labels) : column_count_(labels.size()) {
  for (size_t i = 0; i < labels.size(); ++i) by_label_.try_emplace(toLowerCopy(labels[i]), i);
}

void OrderKeyNames::addName(std::string_view lowered, uint64_t index) {
  by_name_.try_emplace(std::string(lowered), index);
}

void OrderKeyNames::addHeaderNames(std::span<const OutputColumnSpec> specs,
                                   std::span<const FieldSlice> lowered_header) {
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].kind == OutputColumnKind::column && specs[i].column < lowered_header.size())
      addName(lowered_header[specs[i].column], i);
  }
}

void OrderKeyNames::addSelectExpressions(const ParsedQuery& query) {
  if (query.select_star) return;
  for (size_t i = 0; i < query.select_items.size(); ++i) {
    const std::string_view expression = trim(splitSelectAlias(query.select_items[i]).expression);
    if (expression.size() <= kMaxMatchedExpression) addName(toLowerCopy(expression), i);
  }
}

bool OrderKeyNames::find(std::string_view key, uint64_t& index) const {
  uint64_t position = 0;
  if (parseInteger<uint64_t>(key, position) == Error::ok && position >= 1 &&
      position <= column_count_) {
    index = position - 1;
    return true;
  }
  const std::string lowered = toLowerCopy(key);
  auto at = by_label_.find(lowered);
  if (at == by_label_.end()) {
    at = by_name_.find(lowered);
    if (at == by_name_.end()) return false;
  }
  index = at->second;
  return true;
}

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
