#include "exec/rows/order_keys.h"

#include <optional>

#include "common/number_rule.h"
#include "sql/select_item.h"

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

Error resolveSortKeySources(const ParsedQuery& query, const OutputColumns& columns,
                            const ColumnIndexMap& map, std::vector<SortKeySource>& out) {
  OrderKeyNames names(columns.labels);
  names.addHeaderNames(columns.specs, map.loweredNameSlices());
  return resolveOrderKeys(
      query, names,
      [&](std::string_view key, uint64_t& index) {
        const std::optional<size_t> column = map.find(key);
        if (!column) return Error::OrderByColumnNotFound;
        index = *column;
        return Error::ok;
      },
      out);
}

}  // namespace tavix
