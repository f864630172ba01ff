// Probing FROM records through the key maps of a `JoinPlan` and handing the
// joined rows that pass the WHERE to their output.
//
// A `JoinProbeContext` is one probing loop: the shared, read-only plan and
// the state of this loop's output (output row, writer, OFFSET/LIMIT counts,
// DISTINCT set or ORDER BY gathering). The combined row buffer belongs to the
// caller and is filled in place, level by level; every field in it is a view
// into the FROM record or into a build row, never a copy.
//
// The probe is a function of one record and one context, so any number of
// loops, each with its own context, row buffer and output, may probe one
// plan at once: the sequential loop over the FROM reader, or worker threads
// over ranges of the FROM file read by positioned reads.
#pragma once

#include <cstdint>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/field_access.h"
#include "engine/output/result_writer.h"
#include "exec/join/join_plan.h"
#include "exec/parallel/record_feed.h"
#include "exec/rows/row_tail.h"

namespace tavix {

// The build rows one join of the probe still has to place for the partial
// row being extended, and where in the combined row they go.
struct JoinLevelCursor {
  const JoinRow* next = nullptr;
  const JoinRow* end = nullptr;
  uint64_t write_index = 0;
};

struct JoinProbeContext {
  const JoinPlan* plan = nullptr;
  std::vector<FieldSlice> output_row;  // one per output column
  ResultWriter* writer = nullptr;
  // DISTINCT, ORDER BY, OFFSET and LIMIT of the rows written; by default
  // every row written as it comes.
  RowTail tail;
  // When set, every joined row that passes the WHERE goes here as its
  // output columns instead, and nothing is written.
  RecordSink* sink = nullptr;
  // Set when a call of `sink` failed: the loop's error is then the sink's,
  // not the join's.
  bool sink_failed = false;
  char delimiter = ',';                 // of the FROM records
  // Set once the answer has passed its bound (the output failed with
  // FileTooBig): FROM records are still cut as far as a joined row would
  // cut them, so that a failing record fails the statement whatever the
  // bound, but no row is made any more.
  bool rows_dropped = false;
  ArenaAllocator row_arena;  // a computed select list's values of the current row
  // The longest computed value built for a row: the answer's bound
  // (QueryOptions::max_answer_bytes); a longer one fails with FileTooBig.
  uint64_t max_value_bytes = kMaxResultBytes;

  // Set by the first probeJoinLine of the loop, from the fields above
  // (which stay as they are for the loop): how joined rows leave, and how
  // many fields a record is cut to before its key is looked up.
  enum class Route : uint8_t { unknown, written, sunk, expanded };
  Route route = Route::unknown;
  uint64_t first_cut = 0;

  // One cursor per join: the probe's own stack while it extends a row.
  std::vector<JoinLevelCursor> levels;
};

// Extends the partial row `row` (valid below `write_index`, `depth` joins
// applied) by every combination of build rows, in nested order (the first
// join outermost, each level in its table's file order), and hands every
// complete row that passes the WHERE to the context's output. A missing
// field is the empty text. Returns ok to go on, LimitReached when the output
// is complete, or the output's error.
[[nodiscard]] Error probeJoinRow(FieldSlice* row, uint64_t write_index, uint64_t depth,
                                 JoinProbeContext& context);

// Probes one FROM record given as its bytes (no LF, one CR dropped):
// only the first join's key field is cut, and the whole record only when
// that key has build rows. `fields` and `scratch` are the loop's own.
// Returns TooManyColumns for a record of more than 256 fields, and the
// errors of probeJoinRow.
//
// A loop whose output fails with FileTooBig sets `rows_dropped` and goes on
// (`dropRowsPastBound`): the statement then fails with FileTooBig unless a
// later record fails it otherwise.
[[nodiscard]] Error probeJoinLine(FieldSlice line, RecordFields& fields, ArenaAllocator& scratch,
                                  FieldSlice* row, JoinProbeContext& context);

// probeJoinLine for a reader that knows whether the line holds a double
// quote (`quote_free`: it holds none).
[[nodiscard]] Error probeJoinLine(FieldSlice line, bool quote_free, RecordFields& fields,
                                  ArenaAllocator& scratch, FieldSlice* row, JoinProbeContext& context);

// Turns a FileTooBig of the context's output into `rows_dropped`; returns
// `e` otherwise.
[[nodiscard]] inline Error dropRowsPastBound(Error e, JoinProbeContext& context) noexcept {
  if (e != Error::FileTooBig) return e;
  context.rows_dropped = true;
  return Error::ok;
}

}  // namespace tavix
