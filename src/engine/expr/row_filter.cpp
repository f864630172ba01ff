#include "engine/expr/row_filter.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "common/number_rule.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/scalar_eval.h"
#include "sql/condition_parser.h"

namespace tavix {

Error RowFilter::init(const ParsedQuery& query, const ColumnIndexMap& map, bool strict) {
  if (!query.has_where) {
    *this = RowFilter();
    return Error::ok;
  }
  return prepare(query.where, strict, [&](std::string_view name, uint64_t& index) {
    const std::optional<size_t> column = map.find(name);
    index = column.value_or(0);
    return column.has_value();
  });
}

Error RowFilter::init(const ConditionNode& where, const ColumnResolver& columns, bool strict) {
  return prepare(where, strict, [&](std::string_view name, uint64_t& index) {
    return columns.findColumn(name, index);
  });
}

template <typename Find>
Error RowFilter::prepare(const ConditionNode& where, bool strict, const Find& find) {
  *this = RowFilter();
  TAVIX_TRY(checkConditionColumnsBy(where, [&](std::string_view name) {
    uint64_t index;
    return find(name, index);
  }));
  try {
    forEachConditionLeaf(where, [&](const ConditionNode& node) {
      LeafColumns leaf;
      leaf.leaf = &node;
      if (node.kind == ConditionKind::comparison) {
        leaf.found = find(std::string_view(node.comparison.column), leaf.column);
      } else {
        leaf.found = find(std::string_view(node.date.column), leaf.column) &&
                     (!readsSecondColumn(node.date) ||
                      find(std::string_view(node.date.column2), leaf.column2));
      }
      leaves_.push_back(leaf);
    });
  } catch (const std::bad_alloc&) {
    leaves_.clear();
    return Error::OutOfMemory;
  }
  std::sort(leaves_.begin(), leaves_.end(),
            [](const LeafColumns& a, const LeafColumns& b) { return std::less<>()(a.leaf, b.leaf); });
  where_ = &where;
  // A lone comparison is tested without the walk; one whose column is not
  // found stays with the walk, which makes it false.
  if (where.kind == ConditionKind::comparison && leaves_.front().found) {
    leaf_column_ = leaves_.front().column;
    const ComparisonLeaf& leaf = where.comparison;
    form_ = strict && leaf.value_number ? Form::strict_leaf
            : comparesFieldNumber(leaf) ? Form::field_number
                                        : Form::leaf;
  }
  return Error::ok;
}

const RowFilter::LeafColumns& RowFilter::columnsOf(const ConditionNode& leaf) const noexcept {
  // Most trees have a few leaves: a scan beats a search there.
  constexpr size_t kScanned = 8;
  if (leaves_.size() <= kScanned) {
    for (const LeafColumns& c : leaves_)
      if (c.leaf == &leaf) return c;
  }
  return *std::lower_bound(
      leaves_.begin(), leaves_.end(), &leaf,
      [](const LeafColumns& c, const ConditionNode* node) { return std::less<>()(c.leaf, node); });
}

bool RowFilter::walk(const FieldSlice* fields, size_t field_count) const noexcept {
  return evalConditionWith(*where_, [&](const ConditionNode& leaf) {
    const LeafColumns& c = columnsOf(leaf);
    if (!c.found) return false;
    return leafHolds(leaf, fieldOrEmpty(fields, field_count, c.column),
                     fieldOrEmpty(fields, field_count, c.column2));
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
  if (form_ == Form::field_number) {
    pass = fieldNumberHolds(leaf, field);
    return Error::ok;
  }
  if (form_ == Form::leaf) {
    pass = evalComparison(leaf, field);
    return Error::ok;
  }
  return testStrictly(field, pass);
}

// A lone leaf with a numeric literal in strict mode: the leaf's answer, and
// the query fails on a field that does not read as a number the way the
// leaf reads it (a comparison by the field number rule, a numeric BETWEEN by
// the number rule).
Error RowFilter::testStrictly(FieldSlice field, bool& pass) const noexcept {
  const ComparisonLeaf& leaf = where_->comparison;
  const bool by_field_number = comparesFieldNumber(leaf);
  pass = by_field_number ? fieldNumberHolds(leaf, field) : evalComparison(leaf, field);
  if (pass) return Error::ok;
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
  forEachConditionLeaf(query.where, [&](const ConditionNode& node) {
    if (node.kind == ConditionKind::comparison) {
      take(node.comparison.column);
    } else {
      take(node.date.column);
      if (!node.date.column2.empty()) take(node.date.column2);
    }
  });
  return span;
}

}  // namespace tavix
