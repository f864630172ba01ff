// ORDER BY keys resolved to where each key's value comes from: an output
// column, or a column of the record the row was made from. Pure functions on
// the executor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "exec/rows/output_columns.h"
#include "sql/parsed_query.h"

namespace tavix {

// Returns, in `index`, the output column an ORDER BY key (lower-cased) names,
// and whether there is one: a 1-based position "n" within the labels (by the
// integer rule, so "+2" is 2); else the first label equal to the key after
// ASCII lower-casing; else the first output column whose lower-cased header
// name equals the key. `lowered_header` are the map's lower-cased names.
// Returns ok (an allocation failure throws std::bad_alloc).
[[nodiscard]] Error resolveOrderByColumn(std::string_view key, std::span<const FieldSlice> labels,
                                         std::span<const OutputColumnSpec> specs,
                                         std::span<const FieldSlice> lowered_header,
                                         uint64_t& index, bool& found);

// Where the value of one ORDER BY key comes from.
struct SortKeySource {
  uint64_t index = 0;        // output position, or source column index
  bool from_output = true;   // false: the record's field at `index`
  bool descending = false;
};

// Resolves one ORDER BY key (lower-cased): an output column by
// `resolveOrderByColumn`, else the first header column (selected or not)
// whose lower-cased name equals the key. Returns OrderByColumnNotFound when
// the key names neither.
[[nodiscard]] Error resolveSortKeySource(std::string_view key, bool descending,
                                         const OutputColumns& columns, const ColumnIndexMap& map,
                                         SortKeySource& out);

// Resolves every ORDER BY key of the query, the first and all further ones,
// by `resolveSortKeySource`. Returns OrderByColumnNotFound when a key names
// no column.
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
