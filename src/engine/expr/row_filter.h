// The WHERE test of one query over the fields of a record or of a joined
// row, and how many leading fields of a record it reads.
//
// Every executor tests its rows with a `RowFilter`: the scans, the
// aggregating and grouping executors and the joins, so a row passes by one
// rule wherever it is read. Built on the executor's thread; afterwards a
// `RowFilter` is read-only and `test` may run on any number of threads at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/scalar_expr.h"
#include "sql/parsed_query.h"

namespace tavix {

// The WHERE test of one query: the walk of its condition tree
// (`evalConditionWith`), each leaf tested by `leafHolds` on its columns'
// fields, a field missing from a short row reading as the empty text. The
// leaves' columns are found once, by `init`. A WHERE that is one comparison
// leaf is tested straight on its column's field, without the walk, and a
// numeric comparison there reads the field inline; both give exactly the
// walk's answer. Strict mode adds one thing to a lone leaf with a numeric
// literal: a field that does not read as the number it needs fails the
// query. Read-only after `init`; `test` may run on many threads at once.
class RowFilter {
 public:
  // A filter over records whose fields stand in header order. Checks that
  // every column the WHERE names is one of `map`'s lower-cased header names
  // and prepares the test; a leaf takes the first header name equal to its
  // column. Without a WHERE every row passes. `query` must outlive the
  // filter. Returns ColumnNotFound, or OutOfMemory.
  [[nodiscard]] Error init(const ParsedQuery& query, const ColumnIndexMap& map, bool strict);

  // A filter over rows whose columns `columns` finds by name (a joined row).
  // Checks that `columns` finds every column of `where` and prepares the
  // test. `where` must outlive the filter. Returns ColumnNotFound, or
  // OutOfMemory.
  [[nodiscard]] Error init(const ConditionNode& where, const ColumnResolver& columns, bool strict);

  // Sets `pass` to whether the row `fields[0 .. field_count)` satisfies the
  // WHERE. Returns StrictModeNonNumericValue (in strict mode, when a lone
  // comparison with a numeric literal meets a field that does not read as a
  // number); otherwise ok.
  [[nodiscard]] Error test(const FieldSlice* fields, size_t field_count, bool& pass) const noexcept;

  // True when there is no WHERE: `test` passes every record.
  bool passesEveryRecord() const noexcept { return where_ == nullptr; }

 private:
  // How `test` decides.
  enum class Form : uint8_t {
    tree,          // the walk over the whole tree
    leaf,          // one comparison leaf: evalComparison on its field
    field_number,  // one numeric comparison: the field number compared inline
    strict_leaf,   // one leaf with a numeric literal in strict mode
  };

  // The columns of one leaf of the tree, found once by `init`.
  struct LeafColumns {
    const ConditionNode* leaf = nullptr;
    uint64_t column = 0;
    uint64_t column2 = 0;  // datediff's second column
    bool found = false;    // false: a column is no column of the row
  };

  // Checks that `find(std::string_view, uint64_t&)` finds every column of
  // `where`, finds the columns of every leaf and picks the form of the test.
  template <typename Find>
  [[nodiscard]] Error prepare(const ConditionNode& where, bool strict, const Find& find);
  const LeafColumns& columnsOf(const ConditionNode& leaf) const noexcept;
  bool walk(const FieldSlice* fields, size_t field_count) const noexcept;
  [[nodiscard]] Error testStrictly(FieldSlice field, bool& pass) const noexcept;

  const ConditionNode* where_ = nullptr;  // null: every row passes
  std::vector<LeafColumns> leaves_;       // ordered by leaf address
  uint64_t leaf_column_ = 0;              // a lone leaf: its column
  Form form_ = Form::tree;
};

// The number of leading fields of a record that the WHERE of `query` reads:
// one past the highest column any of its leaves names (a leaf takes the
// first lower-cased header name equal to its column; a column that is no
// header name reads no field). 0 without a WHERE.
size_t filterFieldSpan(const ParsedQuery& query, const ColumnIndexMap& map);

}  // namespace tavix
