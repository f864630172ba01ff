// The output columns of a statement: each select item compiled to a column
// of the record or an expression over it, with its label, and the
// projection of one record onto them.
//
// Threads: built on the executor's thread; afterwards `OutputColumns` is
// read-only and may be shared by any number of workers at once
// (`projectRow` touches only its arguments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/scalar_expr.h"
#include "sql/parsed_query.h"

namespace tavix {

enum class OutputColumnKind : uint8_t { column = 0, expression = 1 };

// One compiled select item: the field at `column`, or the value of `expr`.
struct OutputColumnSpec {
  uint64_t column = 0;   // kind column: source column index
  ScalarExpr expr;       // kind expression; views into the select item text
  OutputColumnKind kind = OutputColumnKind::column;
};

// The output columns of a query in select order, with their labels (the
// names given to `setResultColumns`). Labels are views into the select items
// (aliases, expression texts) or into the header names handed to
// `buildOutputColumns`, which must therefore outlive this object.
struct OutputColumns {
  std::vector<OutputColumnSpec> specs;
  std::vector<FieldSlice> labels;

  size_t size() const noexcept { return specs.size(); }
};

// Builds the output columns. `header_names` are the names as read (one per
// column, in order; generated names without a header row); `map` was built
// from them.
//  - SELECT *: one column per header position, labelled with the trimmed
//    header name (case kept).
//  - Otherwise per item: the alias is split off; an expression is compiled
//    against `map` and labelled with the alias or its text; anything else is
//    a column looked up by its lower-cased text (no trimming), labelled with
//    the alias or the trimmed header name.
// Returns the compiler's error (ColumnNotFound, NestedFunctionNotSupported,
// TooManyArgs), ArithmeticExpressionsNotSupported for a non-column holding
// '*' or '/', ColumnNotFound for any other non-column.
[[nodiscard]] Error buildOutputColumns(const ParsedQuery& query,
                                       std::span<const FieldSlice> header_names,
                                       const ColumnIndexMap& map, OutputColumns& out);

// One past the highest record column the output columns read: a column
// item's, or any column an expression names (every header column for
// SELECT *); 0 for none.
uint64_t outputFieldSpan(const OutputColumns& columns) noexcept;

// Fills values[0, columns.size()) with the row's output values: a column
// takes the record's field (the empty text past a short record), an
// expression its value on the record, allocated from `row_arena`, which is
// reset (capacity kept) first; no text longer than `max_value_bytes` (the
// answer's bound) is built for it. The values are valid until the next reset
// of the arena and while the record's fields are. Returns the errors of
// `evalScalarExpr`: FileTooBig for a text past the bound, OutOfMemory for
// one that cannot be had.
[[nodiscard]] Error projectRow(const OutputColumns& columns, const FieldSlice* fields,
                               size_t field_count, ArenaAllocator& row_arena,
                               uint64_t max_value_bytes, FieldSlice* values) noexcept;

}  // namespace tavix
