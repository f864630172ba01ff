#include "exec/join/join_probe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "common/number_rule.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/value_compare.h"

namespace tavix {
namespace {

// Fields past the key and the WHERE that the first cut of a FROM record
// takes along when everything the row reads lies within them.
constexpr uint64_t kCutAheadFields = 8;

// The WHERE on a combined row: the plan's filter, over the columns placed
// so far (a column past them reads as the empty text, as a missing field).
bool passesWhere(const JoinPlan& plan, const FieldSlice* row, uint64_t placed) noexcept {
  if (!plan.has_where) return true;
  bool pass = false;
  // Without strict mode the filter never fails.
  TAVIX_IGNORE_ERROR(plan.where_filter.test(row, placed, pass));
  return pass;
}

// Hands one complete row that passed the WHERE to the output: dropped when
// DISTINCT has seen it, gathered for ORDER BY, or written under OFFSET and
// LIMIT.
Error emitJoinedRow(const FieldSlice* row, JoinProbeContext& context) {
  if (context.tail.emission().window.full()) return Error::LimitReached;
  const JoinPlan& plan = *context.plan;
  if (plan.computed()) {
    TAVIX_TRY(projectRow(plan.computed_output, row, plan.columnCount(), context.row_arena,
                         context.max_value_bytes, context.output_row.data()));
  } else {
    for (size_t i = 0; i < context.output_row.size(); ++i)
      context.output_row[i] = row[plan.selected_columns[i]];
  }
  if (context.sink != nullptr) {
    const Error e = context.sink->take(context.output_row.data(), context.output_row.size());
    if (e != Error::ok) [[unlikely]]
      context.sink_failed = true;
    return e;
  }
  bool stop = false;
  TAVIX_TRY(context.tail.offer(*context.writer, context.output_row, row, plan.columnCount(), stop));
  return stop ? Error::LimitReached : Error::ok;
}

// Places each build row of `rows` (join `depth`) at `write_index` in turn
// and extends the row by the joins after it, in nested order, handing every
// complete row that passes the WHERE to the output. `where_passed`: the
// WHERE has been tested on the FROM record already. The joins are walked
// with the context's cursors, one per join, not by recursion: a statement
// may join any number of tables, and a thread's stack holds only so many
// frames.
Error expandBuildRows(FieldSlice* row, uint64_t write_index, uint64_t depth,
                      const JoinKeyEntry& rows, bool where_passed, JoinProbeContext& context) {
  const JoinPlan& plan = *context.plan;
  const uint64_t joins = plan.joinCount();
  std::vector<JoinLevelCursor>& levels = context.levels;
  if (levels.size() < joins) {
    try {
      levels.resize(joins);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  const auto open = [&](uint64_t level, const JoinKeyEntry& entry, uint64_t at) {
    const std::span<const JoinRow> build_rows = plan.key_maps[level].rowsOf(entry);
    levels[level] = JoinLevelCursor{build_rows.data(), build_rows.data() + build_rows.size(), at};
  };
  open(depth, rows, write_index);
  uint64_t level = depth;
  for (;;) {
    JoinLevelCursor& cursor = levels[level];
    if (cursor.next == cursor.end) {
      if (level == depth) return Error::ok;
      --level;
      continue;
    }
    const uint64_t width = plan.widths[level];
    (cursor.next++)->fieldsInto(row + cursor.write_index, width);
    const uint64_t placed = cursor.write_index + width;
    if (level + 1 < joins) {
      const JoinKeyEntry* next = plan.key_maps[level + 1].find(row[plan.left_key_columns[level + 1]]);
      if (next == nullptr) continue;
      ++level;
      open(level, *next, placed);
      continue;
    }
    if (!where_passed && !passesWhere(plan, row, plan.columnCount())) continue;
    TAVIX_TRY(emitJoinedRow(row, context));
  }
}

Error probeLevel(FieldSlice* row, uint64_t write_index, uint64_t depth, bool where_passed,
                 JoinProbeContext& context) {
  const JoinPlan& plan = *context.plan;
  if (depth < plan.joinCount()) {
    const JoinKeyEntry* rows = plan.key_maps[depth].find(row[plan.left_key_columns[depth]]);
    if (rows == nullptr) return Error::ok;
    return expandBuildRows(row, write_index, depth, *rows, where_passed, context);
  }
  if (!where_passed && !passesWhere(plan, row, plan.columnCount())) return Error::ok;
  return emitJoinedRow(row, context);
}

// `field` copied as its two words. The cut has just stored a FROM field's
// pointer and length one word at a time, and a copy by one 16-byte load
// cannot take them from the pending stores: it waits until both reach the
// cache, and the number reading that follows waits on it, on every record.
// Measured: about 3 % less CPU for Q7 on 8 threads.
inline FieldSlice wordwiseCopy(const FieldSlice& field) noexcept {
  const char* data = field.data();
  size_t size = field.size();
#if defined(__GNUC__)
  // Keeps the compiler from joining the two loads into one.
  asm("" : "+r"(data), "+r"(size));
#endif
  return FieldSlice(data, size);
}

// Whether the rows of this loop can be written as the FROM values and the
// build rows' rendered tails: a plan of that shape, and rows that go
// straight to a CSV writer with its delimiter, all of them (no OFFSET,
// LIMIT, DISTINCT or ORDER BY).
bool writesDirectly(const JoinProbeContext& context) noexcept {
  const JoinPlan& plan = *context.plan;
  return plan.direct_rows && context.sink == nullptr && context.tail.plain() &&
         context.tail.emission().window.whole() &&
         context.writer->kind == ResultWriterKind::csv &&
         context.writer->csv.delimiter == plan.direct_delimiter;
}

// Writes one CSV row per build row of `rows`: the FROM record's output
// values, then the build row's rendered tail. The WHERE, if any, has passed
// on the FROM record.
Error writeDirectRows(const RecordFields& fields, const JoinKeyEntry& rows, JoinProbeContext& context) {
  const JoinPlan& plan = *context.plan;
  const size_t m = plan.direct_from_columns.size();
  FieldSlice* values = context.output_row.data();
  for (size_t i = 0; i < m; ++i) {
    const uint64_t c = plan.direct_from_columns[i];
    values[i] = c < fields.count() ? fields.fields()[c] : FieldSlice();
  }
  const JoinKeyMap& map = plan.key_maps[0];
  CsvResultWriter& writer = context.writer->csv;
  for (const JoinRow build : map.rowsOf(rows)) {
    TAVIX_TRY(writeCsvRowWithTail(writer, {values, m}, map.csvTail(build)));
    TAVIX_TRY(countWrittenRow(*context.writer, context.tail.emission()));
  }
  return Error::ok;
}

// Whether the rows of this loop go to a sink with nothing between: one join,
// no DISTINCT or ORDER BY, and a WHERE (if any) tested on the FROM record.
bool sinksDirectly(const JoinProbeContext& context) noexcept {
  const JoinPlan& plan = *context.plan;
  return context.sink != nullptr && plan.joinCount() == 1 && context.tail.plain() &&
         !context.tail.emission().window.full() &&
         (!plan.has_where || plan.where_from_span > 0);
}

// Hands the sink one row per build row of `rows`: the output columns taken
// from the FROM record's fields and the build row's, as the combined row
// would hold them (a missing field is the empty text), tagged with the build
// row's number plus one. The WHERE, if any,
// has passed on the FROM record.
Error sinkDirectRows(const RecordFields& fields, const JoinKeyEntry& rows, JoinProbeContext& context) {
  const JoinPlan& plan = *context.plan;
  const uint64_t from_columns = plan.fromColumnCount();
  const uint64_t* columns = plan.selected_columns.data();
  FieldSlice* values = context.output_row.data();
  const size_t n = context.output_row.size();
  const FieldSlice* from = fields.fields();
  const uint64_t from_count = fields.count();
  const JoinKeyMap& map = plan.key_maps[0];
  // Most keys have one build row: each row's values are placed in one walk
  // over the output columns.
  for (const JoinRow build : map.rowsOf(rows)) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t c = columns[i];
      values[i] = c < from_columns ? (c < from_count ? wordwiseCopy(from[c]) : FieldSlice())
                                   : build.fieldOrEmpty(c - from_columns);
    }
    const Error e = context.sink->takeTagged(values, n, build.number() + 1);
    if (e != Error::ok) [[unlikely]] {
      context.sink_failed = true;
      return e;
    }
  }
  return Error::ok;
}

void placeFromFields(const FieldSlice* fields, uint64_t count, uint64_t from_columns,
                     FieldSlice* row) noexcept {
  for (uint64_t i = 0; i < from_columns; ++i) row[i] = i < count ? fields[i] : FieldSlice();
}

// Fixes the route and the first cut of the loop of `context`.
void settleRoute(JoinProbeContext& context) noexcept {
  const JoinPlan& plan = *context.plan;
  using Route = JoinProbeContext::Route;
  context.route = writesDirectly(context) ? Route::written
                  : sinksDirectly(context) ? Route::sunk
                                           : Route::expanded;
  // Cutting a few fields more costs next to nothing, cutting twice does: a
  // record is cut as far as everything reads at once unless that is far
  // beyond the key and the WHERE.
  uint64_t first_cut = std::max(plan.left_key_columns[0] + 1, plan.where_from_span);
  if (plan.from_span <= first_cut + kCutAheadFields) first_cut = std::max(first_cut, plan.from_span);
  context.first_cut = first_cut;
}

}  // namespace

Error probeJoinRow(FieldSlice* row, uint64_t write_index, uint64_t depth,
                   JoinProbeContext& context) {
  return probeLevel(row, write_index, depth, /*where_passed=*/false, context);
}

Error probeJoinLine(FieldSlice line, RecordFields& fields, ArenaAllocator& scratch,
                    FieldSlice* row, JoinProbeContext& context) {
  const bool quote_free = line.empty() || std::memchr(line.data(), '"', line.size()) == nullptr;
  return probeJoinLine(line, quote_free, fields, scratch, row, context);
}

Error probeJoinLine(FieldSlice line, bool quote_free, RecordFields& fields, ArenaAllocator& scratch,
                    FieldSlice* row, JoinProbeContext& context) {
  using Route = JoinProbeContext::Route;
  if (context.route == Route::unknown) [[unlikely]] settleRoute(context);
  const JoinPlan& plan = *context.plan;
  fields.reset(line, quote_free, context.delimiter, plan.from_wide_records);
  // The first join's key is a FROM column: a record whose key has no build
  // row is dropped after one field cut and one lookup. A WHERE over FROM
  // columns only is tested first, on the same cut, since it drops the
  // record whatever the joined tables hold.
  const uint64_t key_column = plan.left_key_columns[0];
  const uint64_t where_span = plan.where_from_span;
  TAVIX_TRY(fields.need(context.first_cut, scratch));
  if (where_span > 0) {
    placeFromFields(fields.fields(), fields.count(), where_span, row);
    if (!passesWhere(plan, row, where_span)) return Error::ok;
  }
  const FieldSlice key = key_column < fields.count() ? fields.fields()[key_column] : FieldSlice();
  const JoinKeyEntry* rows = plan.key_maps[0].find(key);
  if (rows == nullptr) return Error::ok;
  // Only the FROM columns something reads are cut and placed; the rest of
  // the FROM part of the row is never looked at.
  TAVIX_TRY(fields.need(plan.from_span, scratch));
  if (context.rows_dropped) return Error::ok;
  if (context.route == Route::sunk) return sinkDirectRows(fields, *rows, context);
  if (context.route == Route::written) return writeDirectRows(fields, *rows, context);
  placeFromFields(fields.fields(), fields.count(), plan.from_span, row);
  return expandBuildRows(row, plan.fromColumnCount(), 0, *rows, where_span > 0, context);
}

}  // namespace tavix
