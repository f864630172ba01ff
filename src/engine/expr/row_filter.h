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

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/expr_program.h"
#include "engine/expr/test_leaf.h"
#include "sql/parsed_query.h"

namespace tavix {

// The WHERE test of one query: its condition compiled once
// (expr_program.h: `compileCondition`) and evaluated per row, a field
// missing from a short row reading as the empty text. A WHERE that is one
// test on a column is tested straight on its field, and a numeric
// comparison there reads the field inline; a numeric comparison of
// arithmetic over columns (price * qty > 1000) is decided with no scratch
// memory; all give exactly the program's answer. Strict mode adds one thing to a lone test with a
// numeric literal: a field that does not read as the number it needs fails
// the query. Read-only after `init`; `test` may run on many threads at
// once, each evaluating with scratch memory of its own thread.
class RowFilter {
 public:
  // A filter over records whose fields stand in header order, the names
  // found in `map` (one table; a qualifier that is the table's alias
  // dropped). Without a WHERE every row passes. `query` must outlive the
  // filter. Returns the compiler's errors (ColumnNotFound, ...), or
  // OutOfMemory.
  [[nodiscard]] Error init(const ParsedQuery& query, const ColumnIndexMap& map, bool strict);

  // A filter over rows whose columns `binder` finds (a joined row).
  [[nodiscard]] Error init(const ParsedQuery& query, ExprBinder& binder, bool strict);

  // Sets `pass` to whether the row `fields[0 .. field_count)` satisfies the
  // WHERE. Returns StrictModeNonNumericValue (in strict mode, when a lone
  // comparison with a numeric literal meets a field that does not read as a
  // number), FileTooBig or OutOfMemory for a text the condition builds
  // that cannot be had; otherwise ok.
  [[nodiscard]] Error test(const FieldSlice* fields, size_t field_count, bool& pass) const noexcept;

  // True when there is no WHERE: `test` passes every record.
  bool passesEveryRecord() const noexcept { return !active_; }

  // One past the highest column the WHERE reads; 0 without a WHERE.
  uint64_t fieldSpan() const noexcept;

  // Calls `take(column)` for every column the WHERE reads.
  template <typename Take>
  void forEachColumn(Take&& take) const {
    for (const uint64_t slot : program_.slotsRead()) take(slot);
  }

 private:
  // How `test` decides.
  enum class Form : uint8_t {
    program,       // the whole condition
    leaf,          // one test on a column: evalComparison on its field
    field_number,  // one numeric comparison on a column, the field read inline
    strict_leaf,   // one test with a numeric literal in strict mode
    arithmetic,    // one numeric comparison of arithmetic (evalArithmeticTest)
  };

  [[nodiscard]] Error prepare(const ParsedQuery& query, ExprBinder& binder, bool strict);
  [[nodiscard]] Error testStrictly(FieldSlice field, bool& pass) const noexcept;
  [[nodiscard]] Error runProgram(const FieldSlice* fields, size_t field_count,
                                 bool& pass) const noexcept;

  ExprProgram program_;
  const CompiledTest* lone_ = nullptr;
  uint64_t lone_column_ = 0;
  Form form_ = Form::program;
  bool active_ = false;
};

// The number of leading fields of a record that the WHERE of `query` reads:
// one past the highest column it names; 0 without a WHERE (or one that
// names a column the header lacks, which fails where it is compiled).
size_t filterFieldSpan(const ParsedQuery& query, const ColumnIndexMap& map);

}  // namespace tavix
