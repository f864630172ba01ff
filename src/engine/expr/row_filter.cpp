#include "engine/expr/row_filter.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/number_rule.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/scalar_eval.h"
#include "sql/condition_parser.h"

namespace tavix {

Error RowFilter::init(const ParsedQuery& query, const ColumnIndexMap& map, bool strict) {
  where_ = nullptr;
  columns_ = nullptr;
  form_ = Form::tree;
  strict_ = strict;
  if (!query.has_where) return Error::ok;
  const std::vector<FieldSlice>& names = map.loweredNameSlices();
  TAVIX_TRY(checkConditionColumns(query.where, names.data(), names.size()));
  where_ = &query.where;
  names_ = names.data();
  name_count_ = names.size();
  if (where_->kind == ConditionKind::comparison) {
    const std::optional<size_t> column = map.find(where_->comparison.column);
    prepareLoneLeaf(column.has_value(), column.value_or(0));
  }
  return Error::ok;
}

Error RowFilter::init(const ConditionNode& where, const ColumnResolver& columns, bool strict) {
  where_ = nullptr;
  form_ = Form::tree;
  strict_ = strict;
  TAVIX_TRY(checkConditionColumnsBy(where, [&](std::string_view name) {
    uint64_t index;
    return columns.findColumn(name, index);
  }));
  where_ = &where;
  columns_ = &columns;
  if (where.kind == ConditionKind::comparison) {
    uint64_t column = 0;
    const bool found = columns.findColumn(where.comparison.column, column);
    prepareLoneLeaf(found, column);
  }
  return Error::ok;
}

// A leaf whose column is not found stays with the walk, which makes it false.
void RowFilter::prepareLoneLeaf(bool found, uint64_t column) noexcept {
  if (!found) return;
  leaf_column_ = column;
  form_ = comparesFieldNumber(where_->comparison) ? Form::field_number : Form::leaf;
}

bool RowFilter::walk(const FieldSlice* fields, size_t field_count) const noexcept {
  if (columns_ == nullptr) return evalConditionTree(*where_, fields, field_count, names_, name_count_);
  return evalConditionBy(*where_, [&](std::string_view column, FieldSlice& value) {
    uint64_t index;
    if (!columns_->findColumn(column, index)) return false;
    value = fieldOrEmpty(fields, field_count, index);
    return true;
  });
}

Error RowFilter::test(const FieldSlice* fields, size_t field_count, bool& pass) const noexcept {
  if (where_ == nullptr) {
    pass = true;
    return Error::ok;
  }
  if (form_ == Form::tree) {
    pass = walk(fields, field_count);
    return Error::ok;
  }
  const ComparisonLeaf& leaf = where_->comparison;
  const FieldSlice field = fieldOrEmpty(fields, field_count, leaf_column_);
  const bool by_field_number = form_ == Form::field_number;
  pass = by_field_number ? fieldNumberHolds(leaf, field) : evalComparison(leaf, field);
  if (pass || !strict_ || !leaf.value_number) return Error::ok;
  // Strict mode: the field must read as a number the way the leaf reads it
  // (a numeric BETWEEN by the number rule).
  double x;
  const bool number =
      by_field_number ? readFieldNumber(field, x) : parseNumber(field, x) == Error::ok;
  return number ? Error::ok : Error::StrictModeNonNumericValue;
}

size_t filterFieldSpan(const ParsedQuery& query, const ColumnIndexMap& map) {
  if (!query.has_where) return 0;
  size_t span = 0;
  auto take = [&](std::string_view column) {
    if (const std::optional<size_t> i = map.find(column)) span = std::max(span, *i + 1);
  };
  // Iterative walk: a long chain of ANDs and ORs must not deepen the stack.
  std::vector<const ConditionNode*> pending{&query.where};
  while (!pending.empty()) {
    const ConditionNode* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      case ConditionKind::comparison:
        take(node->comparison.column);
        break;
      case ConditionKind::date_function:
        take(node->date.column);
        if (!node->date.column2.empty()) take(node->date.column2);
        break;
      case ConditionKind::and_or:
        if (node->pair) {
          pending.push_back(&node->pair->left);
          pending.push_back(&node->pair->right);
        }
        break;
      case ConditionKind::negation:
        if (node->child) pending.push_back(node->child.get());
        break;
    }
  }
  return span;
}

}  // namespace tavix
