// The output columns of a statement: each select item compiled to a column
// of the row or an expression over it (engine/expr/expr_program.h), with
// its label, and the projection of one row onto them.
//
// The same compile serves a scan over one table and a join over its
// combined row: the caller's binder says how names find the row's columns,
// and the labels of the row's columns name the plain items.
//
// Threads: built on the executor's thread; afterwards `OutputColumns` is
// read-only and may be shared by any number of workers at once
// (`projectRow` touches only its arguments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/expr_program.h"
#include "sql/parsed_query.h"

namespace tavix {

enum class OutputColumnKind : uint8_t { column = 0, expression = 1 };

// One compiled select item: the field at `column`, or the value of
// `program`.
struct OutputColumnSpec {
  uint64_t column = 0;   // kind column: the row's column
  ExprProgram program;   // kind expression
  OutputColumnKind kind = OutputColumnKind::column;
};

// The output columns of a query in select order, with their labels (the
// names given to `setResultColumns`). Labels view the statement's tree (an
// alias), `label_texts` (an item as written) or the column labels handed to
// the compile, which must therefore outlive this object.
//
// After the written columns (one per label) may come values that are never
// written: the ORDER BY keys that are expressions of the row naming no
// output column, each computed with the row (`sorted_keys[k]` the key node
// of specs[labels.size() + k]).
struct OutputColumns {
  std::vector<OutputColumnSpec> specs;
  std::vector<FieldSlice> labels;
  std::deque<std::string> label_texts;
  std::vector<NodeId> sorted_keys;
  // The written column of each select item; a "*" item, which stands for
  // several, UINT64_MAX. Empty under SELECT *.
  std::vector<uint64_t> item_columns;

  // Every value a row computes, the written ones first.
  size_t size() const noexcept { return specs.size(); }
  // The values a row writes.
  size_t shown() const noexcept { return labels.size(); }
  bool computed() const noexcept {
    for (const OutputColumnSpec& s : specs)
      if (s.kind == OutputColumnKind::expression) return true;
    return false;
  }
};

// Compiles the select list of `query` against `binder`. `column_labels`
// holds the label of each column of the row (a header name trimmed, case
// kept).
//  - SELECT *: one column per column of the row, labelled by it.
//  - A "*" or "t.*" item beside others: the columns the binder lists for it
//    (`ExprBinder::expandStar`), each labelled by its column's label.
//  - Otherwise per item: an expression that reads one column as it is is
//    that column, labelled with the alias or the column's label; any other
//    is compiled, labelled with the alias or the item as written
//    (`ExpressionLabels::labelOf`).
// Returns the binder's and the compiler's errors (ColumnNotFound,
// AmbiguousColumnReference, TooManyArgs, ...).
// May throw std::bad_alloc.
[[nodiscard]] Error compileOutputColumns(const ParsedQuery& query, ExprBinder& binder,
                                         std::span<const FieldSlice> column_labels,
                                         OutputColumns& out);

// The same over one table: `header_names` are the names as read (one per
// column, in order; generated names without a header row); `map` was built
// from them. Each ORDER BY key that names no output column and no header
// column but is an expression of the record is compiled as a value after
// the written ones; under DISTINCT such a key is OrderByColumnNotFound, as
// the rows it would sort are no rows of the answer.
[[nodiscard]] Error buildOutputColumns(const ParsedQuery& query,
                                       std::span<const FieldSlice> header_names,
                                       const ColumnIndexMap& map, OutputColumns& out);

// Appends to `out` a value for each ORDER BY key that names no output
// column and no column of the row but is an expression of the row (see
// buildOutputColumns). Returns OrderByColumnNotFound for such a key under
// DISTINCT, or the compiler's errors other than ColumnNotFound (a key that
// names nothing is refused where the keys are resolved).
[[nodiscard]] Error appendSortedValues(const ParsedQuery& query, ExprBinder& binder,
                                       OutputColumns& out);

// One past the highest row column the output columns read: a column
// item's, or any column an expression reads (every header column for
// SELECT *); 0 for none.
uint64_t outputFieldSpan(const OutputColumns& columns) noexcept;

// Calls `take(column)` for every row column the output columns read.
template <typename Take>
void forEachOutputColumn(const OutputColumns& columns, Take&& take) {
  for (const OutputColumnSpec& spec : columns.specs) {
    if (spec.kind == OutputColumnKind::column) {
      take(spec.column);
    } else {
      for (const uint64_t slot : spec.program.slotsRead()) take(slot);
    }
  }
}

// Fills values[0, columns.size()) with the row's output values: a column
// takes the row's field (the empty text past a short row), an expression
// its value on the row, allocated from `row_arena`, which is reset
// (capacity kept) first; no text longer than `max_value_bytes` (the
// answer's bound) is built for it. The values are valid until the next
// reset of the arena and while the row's fields are. Returns FileTooBig for
// a text past the bound, OutOfMemory for one that cannot be had.
[[nodiscard]] Error projectRow(const OutputColumns& columns, const FieldSlice* fields,
                               size_t field_count, ArenaAllocator& row_arena,
                               uint64_t max_value_bytes, FieldSlice* values) noexcept;

// Evaluates one program on a row into its text, its registers and texts
// from `arena` (not reset here).
[[nodiscard]] Error evalProgramInArena(const ExprProgram& program, const FieldSlice* fields,
                                       size_t field_count, ArenaAllocator& arena,
                                       uint64_t max_value_bytes, FieldSlice& out) noexcept;

}  // namespace tavix
