// ORDER BY keys resolved to where each key's value comes from: an output
// column, or a column beyond the output (the record's, a GROUP BY item, a
// column of a join's combined row). Every executor resolves its keys here,
// by one rule over the output columns, and names only the columns beyond
// them itself. Pure functions on the executor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "exec/rows/output_columns.h"
#include "sql/parsed_query.h"

namespace tavix {

// Where the value of one ORDER BY key comes from.
struct SortKeySource {
  uint64_t index = 0;        // output position, or column beyond the output
  bool from_output = true;   // false: the column beyond the output at `index`
  bool descending = false;
};

// Where ORDER BY keys (nodes of the statement's tree) find an output
// column, tried in this order, the first match deciding:
//  1. a 1-based position within the output columns (a number key read by
//     the integer rule; "0" and positions past the end go on);
//  2. a label, ASCII case aside: a name key by its name, any other key by
//     its text as written;
//  3. a select item's expression: the same expression, names and function
//     names in any case and a single table's qualifier aside
//     (`expressionKey`), however long.
// Each name stands for the first column that bears it. Built once for all
// the keys of a statement, in hash maps, so that many keys over many
// columns cost their number, not its square. May throw std::bad_alloc.
class OrderKeyMatcher {
 public:
  // `labels`: the output columns' labels; `item_columns` the output column
  // of each select item (UINT64_MAX for a "*" item), or empty when item i
  // is column i. Under SELECT * there are no select items to match.
  OrderKeyMatcher(const ParsedQuery& query, std::span<const FieldSlice> labels,
                  std::span<const uint64_t> item_columns = {});

  // Sets `index` to the output column `key` names and returns true, or
  // returns false when it names none.
  bool find(NodeId key, uint64_t& index) const;

 private:
  const ParsedQuery& query_;
  size_t column_count_;
  std::string dropped_;
  std::unordered_map<std::string, uint64_t> by_label_;
  std::unordered_map<std::string, uint64_t> by_expression_;
};

// Resolves every ORDER BY key in order: an output column (`labels`,
// matched as OrderKeyMatcher matches), else a value the row computes after
// the written ones (`sorted_keys[k]` is the key of value labels.size() + k),
// else a column of the row, which `binder` finds by its name or written
// text. Returns OrderByColumnNotFound for a key that names none of them,
// or the binder's error (AmbiguousColumnReference).
[[nodiscard]] Error resolveSortKeys(const ParsedQuery& query, std::span<const FieldSlice> labels,
                                    std::span<const uint64_t> item_columns,
                                    std::span<const NodeId> sorted_keys, ExprBinder& binder,
                                    std::vector<SortKeySource>& out);

// Resolves the ORDER BY keys of a statement over one table: an output column
// by position, label or select expression, else any header column (selected
// or not) by its name, whose value is the record's field, else a value the
// output columns compute after the written ones (`sorted_keys`). Returns
// OrderByColumnNotFound when a key names none of them.
[[nodiscard]] Error resolveSortKeySources(const ParsedQuery& query, const OutputColumns& columns,
                                          const ColumnIndexMap& map,
                                          std::vector<SortKeySource>& out);

// Returns the value of a key for one row: the output value, or the record's
// field (the empty text past a short record).
inline FieldSlice sortKeyValue(const SortKeySource& source, const FieldSlice* values,
                               const FieldSlice* fields, size_t field_count) noexcept {
  if (source.from_output) return values[source.index];
  return source.index < field_count ? fields[source.index] : FieldSlice();
}

}  // namespace tavix
