#include "exec/plan/execution_plan.h"

#include <algorithm>

namespace tavix {
namespace {

Executor chooseExecutor(const StatementShape& s, uint64_t size, uint64_t threads) noexcept {
  // Standard input cannot be read twice, so it cannot be joined, on either
  // side of a JOIN.
  if (s.joins_stdin) return Executor::refuse_stdin_join;
  if (s.from_stdin) {
    if (s.has_joins) return Executor::refuse_stdin_join;
    if (s.any_aggregate || s.has_group_by) {
      if (s.has_group_by) return Executor::stdin_group_by;
      if (s.all_aggregates) return Executor::stdin_global_aggregate;
      return Executor::refuse_mixed;
    }
    // SELECT DISTINCT over plain columns answers as over a file, as a
    // GROUP BY, so its rows come in the same order and form.
    if (s.distinct && !s.select_star && !s.scalar_exprs) return Executor::stdin_distinct_rewrite;
    // Sorting needs the whole input: it is spooled and sorted like a file.
    if (s.has_order_by) return Executor::stdin_sorted;
    return Executor::stdin_scan;
  }
  if (s.has_joins) {
    // Aggregates mixed with plain items need a GROUP BY, joined or not.
    if (s.has_group_by || s.all_aggregates) return Executor::join_aggregate;
    return s.any_aggregate ? Executor::refuse_mixed : Executor::join;
  }
  if (s.has_group_by) return Executor::group_by;
  if (s.any_aggregate) return s.all_aggregates ? Executor::global_aggregate : Executor::refuse_mixed;
  if (s.distinct && !s.select_star && !s.scalar_exprs) return Executor::distinct_rewrite;

  // Over a large file every remaining shape has a parallel path; a computed
  // list written whole in file order has its own.
  if (size >= kParallelMinBytes && threads >= 2) {
    const bool whole_in_file_order =
        !s.has_order_by && !s.distinct && s.limit < 0 && s.offset == 0;
    return s.computed_select && whole_in_file_order ? Executor::parallel_expr
                                                    : Executor::parallel_scan;
  }
  if (size >= kLargeFileMinBytes) return Executor::large_file;
  return Executor::streaming;
}

uint64_t bodyOf(const InputFacts& in) noexcept { return in.body_known ? in.body_bytes : in.bytes; }

// The records of a join feed go to worker threads over ranges of the FROM
// file as the parallel join's do: a header row, a large FROM file, two
// workers or more (at most one per byte of its body, so a file of a header
// alone is read on one thread).
void planFeed(const StatementShape& s, const InputFacts& in, uint64_t threads, bool shared,
              ExecutionPlan& p) noexcept {
  p.source = RecordSource::join_feed;
  p.access = FileAccess::none;
  if (!in.measured || !s.header_row || in.bytes < kParallelJoinMinBytes) return;
  const size_t workers = plannedWorkers(threads, bodyOf(in));
  if (workers < 2) return;
  p.workers = workers;
  p.access = FileAccess::positioned;
  p.ranges = shared ? RangeSharing::shared : RangeSharing::per_thread;
}

// One thread of an aggregating executor over a file: a large one is read
// as a worker reads its range, a smaller one as the one-thread large-file
// scan reads it (positioned reads either way).
FileAccess oneThreadAccess(const InputFacts& in) noexcept {
  return in.measured && in.bytes >= kParallelMinBytes ? FileAccess::positioned
                                                      : FileAccess::whole_body;
}

void planGrouping(const StatementShape& s, const InputFacts& in, uint64_t threads,
                  ExecutionPlan& p) noexcept {
  // Lists keep record order only when each thread reads one range.
  const RangeSharing sharing = s.keeps_lists ? RangeSharing::per_thread : RangeSharing::shared;
  if (in.fed) {
    planFeed(s, in, threads, !s.keeps_lists, p);
  } else {
    p.source = s.from_stdin ? RecordSource::spool : RecordSource::file;
    p.access = oneThreadAccess(in);
    const size_t workers = plannedWorkers(threads, bodyOf(in));
    if (in.measured && in.bytes >= kParallelMinBytes && workers >= 2) {
      p.workers = workers;
      p.access = FileAccess::positioned;
      if (s.distinct_keys_only) {
        p.ranges = RangeSharing::shared;
        p.output = OutputStrategy::distinct_keys;
        return;
      }
      p.ranges = sharing;
    }
  }
  // ORDER BY with a LIMIT keeps the rows of a small window only, unless
  // DISTINCT keeps the first of equal rows in group order (so it sees every
  // row in that order).
  const uint64_t window = static_cast<uint64_t>(std::max(s.limit, 0)) +
                          static_cast<uint64_t>(std::max(s.offset, 0));
  if (s.has_order_by && !s.distinct && s.limit > 0 && window <= kTopNMaxRows &&
      !in.sort_keys_mixed) {
    p.output = OutputStrategy::top_rows;
    return;
  }
  // Many groups of a parallel scan are rendered on threads: all of them in
  // group order when every row goes out as rendered (the comma delimiter,
  // under which rows rendered ahead are quoted as the writer quotes them),
  // or all of them before HAVING, ORDER BY and LIMIT pick, when every group
  // is rendered whatever the rows and no DISTINCT compares each row with
  // the ones before it.
  if (!p.parallel() || in.groups < kParallelRenderMinGroups) return;
  const bool every_group_in_order = !s.has_having && !s.distinct && !s.has_order_by &&
                                    s.limit < 0 && s.offset == 0 && s.comma_delimiter;
  if (every_group_in_order)
    p.output = OutputStrategy::render_parallel;
  else if (!s.distinct && (s.has_order_by || (s.has_having && s.limit < 0)))
    p.output = OutputStrategy::render_parallel_offer;
}

void planWholeTable(const StatementShape& s, const InputFacts& in, uint64_t threads,
                    ExecutionPlan& p) noexcept {
  // Each range fills a block of its own, merged in range order, so the
  // threads may share ranges whatever the aggregates.
  if (in.fed) return planFeed(s, in, threads, true, p);
  p.source = s.from_stdin ? RecordSource::spool : RecordSource::file;
  p.access = oneThreadAccess(in);
  const uint64_t body = in.measured ? bodyOf(in) : 0;
  size_t workers = plannedWorkers(threads, body);
  if (s.lone_count_star) {
    // Records are counted by positioned reads, on one thread or several.
    p.access = FileAccess::positioned;
    workers = std::min<uint64_t>(workers, std::max<uint64_t>(body / kCountBytesPerWorker, 1));
  } else if (!in.measured || in.bytes < kParallelMinBytes) {
    return;
  }
  if (workers < 2) return;
  p.workers = workers;
  p.access = FileAccess::positioned;
  p.ranges = RangeSharing::shared;
}

void planJoin(const StatementShape& s, const InputFacts& in, uint64_t threads,
              ExecutionPlan& p) noexcept {
  p.source = RecordSource::file;
  p.access = FileAccess::streamed;
  // Only rows that leave as they are found, in CSV, can be probed by
  // workers that each write a file of their own.
  const bool rows_as_found = s.csv_output && s.header_row && !s.has_order_by && s.limit < 0 &&
                             s.offset <= 0 && !s.distinct;
  if (!rows_as_found || !in.measured || in.bytes < kParallelJoinMinBytes) return;
  const size_t workers = plannedWorkers(threads, bodyOf(in));
  if (workers < 2) return;
  p.workers = workers;
  p.access = FileAccess::positioned;
  p.ranges = RangeSharing::shared;
  p.output = OutputStrategy::worker_files;
}

}  // namespace

size_t plannedWorkers(uint64_t threads, uint64_t body_bytes) noexcept {
  uint64_t n = std::clamp<uint64_t>(threads, 1, kMaxWorkerThreads);
  n = std::min<uint64_t>(n, std::max<uint64_t>(body_bytes, 1));
  return static_cast<size_t>(n);
}

ExecutionPlan planExecution(const StatementShape& s, const InputFacts& in,
                            uint64_t threads) noexcept {
  ExecutionPlan p;
  p.executor = in.executor ? *in.executor : chooseExecutor(s, in.measured ? in.bytes : 0, threads);
  switch (p.executor) {
    case Executor::stdin_scan:
      p.source = RecordSource::standard_input;
      p.access = FileAccess::streamed;
      break;
    case Executor::stdin_sorted:
      p.source = RecordSource::spool;
      p.access = FileAccess::streamed;
      break;
    case Executor::streaming:
      p.source = RecordSource::file;
      p.access = FileAccess::streamed;
      break;
    case Executor::large_file:
      p.source = RecordSource::file;
      p.access = FileAccess::whole_body;
      break;
    case Executor::parallel_scan:
    case Executor::parallel_expr:
      p.source = RecordSource::file;
      p.access = FileAccess::positioned;
      p.workers = plannedWorkers(threads, bodyOf(in));
      p.ranges = RangeSharing::per_thread;
      break;
    case Executor::group_by:
    case Executor::stdin_group_by:
    case Executor::distinct_rewrite:
    case Executor::stdin_distinct_rewrite: planGrouping(s, in, threads, p); break;
    case Executor::global_aggregate:
    case Executor::stdin_global_aggregate: planWholeTable(s, in, threads, p); break;
    case Executor::join: planJoin(s, in, threads, p); break;
    case Executor::join_aggregate:
      p.source = RecordSource::join_feed;
      break;
    case Executor::refuse_mixed:
    case Executor::refuse_stdin_join: break;
  }
  return p;
}

InputFacts measuredInputFacts(Executor executor, uint64_t bytes, uint64_t data_start) noexcept {
  InputFacts facts;
  facts.executor = executor;
  facts.measured = true;
  facts.bytes = bytes;
  facts.body_known = true;
  facts.body_bytes = bytes - std::min(data_start, bytes);
  return facts;
}

ExecutionPlan planOpenedScan(Executor executor, uint64_t bytes, uint64_t data_start,
                             uint64_t threads) noexcept {
  return planExecution(StatementShape{}, measuredInputFacts(executor, bytes, data_start), threads);
}

RowKeeping planArrivingRows(std::optional<uint64_t> window) noexcept {
  return window.has_value() && *window <= kTopNMaxRows ? RowKeeping::top_rows
                                                       : RowKeeping::every_row;
}

RowKeeping planHeldRows(std::optional<uint64_t> limit, uint64_t rows) noexcept {
  return limit.has_value() && *limit <= kTopNMaxRows && *limit < rows / 4 ? RowKeeping::top_rows
                                                                         : RowKeeping::every_row;
}

SortedMerge planSortedMerge(const SortedScanFacts& f) noexcept {
  // With DISTINCT a worker's heap holds its best distinct rows; that covers
  // the answer only when repeats tie on every key.
  if (planArrivingRows(f.window) == RowKeeping::top_rows && !f.distinct_before_sort)
    return f.workers > 1 && f.keys_mixed ? SortedMerge::one_heap_again : SortedMerge::worker_heaps;
  if (f.distinct_before_sort || f.keys_mixed || f.runs_unsorted) return SortedMerge::sort_all;
  return SortedMerge::sorted_runs;
}

}  // namespace tavix
