#include "exec/aggregate/having.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "exec/aggregate/aggregate_call.h"
#include "sql/condition_parser.h"
#include "sql/select_item.h"

namespace tavix {
namespace {

// The comparison leaves of the tree in depth-first order, left before right.
std::vector<const ComparisonLeaf*> collectComparisonLeaves(const ConditionNode& root) {
  std::vector<const ComparisonLeaf*> leaves;
  forEachConditionLeaf(root, [&](const ConditionNode& node) {
    if (node.kind == ConditionKind::comparison) leaves.push_back(&node.comparison);
  });
  return leaves;
}

// A value text that can only have been meant as a second aggregate.
bool comparesTwoAggregates(const ComparisonLeaf& leaf) noexcept {
  const std::string& v = leaf.value;
  return !leaf.value_number && !v.empty() && (isAsciiLetter(v[0]) || v[0] == '_') &&
         v.find('(') != std::string::npos;
}

// Refuses, with ColumnNotFound, a leaf name that no result row binds and
// that is no column of the input: such a leaf would be false in every row,
// as a misspelt WHERE column would be, so the statement would answer nothing
// instead of failing. A name is known when it is an output label, a select
// expression (of any length), a hidden aggregate, an aggregate call (a date
// leaf over an aggregate), or a header column; a header column that is no
// output value stays a valid name, tested as a value no row binds.
Error checkHavingNames(const ParsedQuery& query, const ColumnIndexMap& map,
                       const AggregateSelectList& list, std::span<const HiddenAggregate> hidden) {
  std::unordered_set<std::string> outputs;
  for (const std::string& label : list.labels) outputs.insert(toLowerCopy(label));
  for (const std::string& item : query.select_items)
    outputs.insert(toLowerCopy(splitSelectAlias(item).expression));
  for (const HiddenAggregate& h : hidden) outputs.insert(h.name);
  return checkConditionColumnsBy(query.having, [&](std::string_view name) {
    return outputs.count(std::string(name)) > 0 || map.find(name).has_value() ||
           parseAggregateCall(name).present;
  });
}

}  // namespace

Error compileHaving(const ParsedQuery& query, const ColumnIndexMap& map, AggregateSelectList& list,
                    std::vector<HiddenAggregate>& hidden) {
  if (!query.has_having) return Error::ok;
  const std::vector<const ComparisonLeaf*> leaves = collectComparisonLeaves(query.having);
  for (const ComparisonLeaf* leaf : leaves)
    if (comparesTwoAggregates(*leaf)) return Error::UnsupportedHavingComparesTwoAggregates;

  // The names a leaf may take its value from without a hidden aggregate:
  // the select expressions, then the hidden aggregates made so far. Looked
  // up by hash, so that many leaves over many items cost their number, not
  // its square.
  std::vector<std::string> expressions;
  for (const std::string& item : query.select_items) {
    const std::string_view expression = splitSelectAlias(item).expression;
    if (expression.size() <= kMaxHavingExpressionBytes) expressions.push_back(toLowerCopy(expression));
  }
  std::unordered_set<std::string_view> known(expressions.begin(), expressions.end());
  // The names of `hidden` are viewed: it must not move while they are.
  hidden.reserve(hidden.size() + leaves.size());
  for (const HiddenAggregate& h : hidden) known.insert(h.name);
  for (const ComparisonLeaf* leaf : leaves) {
    const std::string& name = leaf->column;
    if (!known.insert(name).second) continue;
    AggregateCall call = parseAggregateCall(name);
    if (!call.present) continue;
    AggregateSpec spec;
    TAVIX_TRY(makeAggregateSpec(std::move(call), map, OutputPrecision{}, spec));
    hidden.push_back(HiddenAggregate{list.specs.size(), name});
    appendAggregateSpec(list, std::move(spec));
  }
  return checkHavingNames(query, map, list, hidden);
}

Error bindHavingValues(std::span<const std::string> labels, std::span<const FieldSlice> row,
                       std::span<const std::string> select_items,
                       std::span<const FieldSlice> rendered,
                       std::span<const HiddenAggregate> hidden, ArenaAllocator& arena,
                       NamedValueMap& map) noexcept {
  map.clear();
  std::string_view key;
  const size_t columns = std::min(labels.size(), row.size());
  for (size_t i = 0; i < columns; ++i) {
    if (!arena.allocator().copyLoweredText(labels[i], key)) return Error::OutOfMemory;
    TAVIX_TRY(map.put(key, row[i]));
  }
  const size_t expressions = std::min(select_items.size(), row.size());
  for (size_t i = 0; i < expressions; ++i) {
    if (!arena.allocator().copyLoweredText(splitSelectAlias(select_items[i]).expression, key))
      return Error::OutOfMemory;
    TAVIX_TRY(map.insert(key, row[i]));
  }
  for (const HiddenAggregate& h : hidden) {
    if (h.spec_index < rendered.size()) TAVIX_TRY(map.insert(h.name, rendered[h.spec_index]));
  }
  return Error::ok;
}

}  // namespace tavix
