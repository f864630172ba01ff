// The execution plan of a statement: which executor answers it, where its
// records come from, how many threads read them and over which ranges, how
// the answer is written, and how the rows of ORDER BY are held and put in
// order. Every threshold that decides between these paths (the `Executor`,
// `RecordSource`, `FileAccess`, worker count, `RangeSharing`,
// `OutputStrategy`, `RowKeeping` and `SortedMerge` below) is here, and
// nowhere else. Thresholds inside one path stay beside the code they tune:
// when a worker's private groups go to the shards (kPrivateGroupLimit), when
// group keys are ordered on threads (kParallelOrderMinKeys), when a sort
// turns radix (kRadixMinRows), and the like.
//
// `planExecution` is a pure function of the statement's shape, what is
// known of the input and the number of threads the query may use, so the
// whole choice can be tested as one table. It is asked more than once per
// query, each time with more known: the driver asks with the shape alone
// (the executor); whoever then opens the input (the driver
// for the scan executors, the aggregating and join executors, the join
// feed) measures it, fills `InputFacts` and asks again, and reads the
// fields that concern it. A fact not yet measured keeps its default, under
// which no input is large enough for threads or the large-file executors.
//
// The executors act on the answer and never compare sizes or thread counts
// themselves; each records the path it takes in the query's path trace
// (path_trace.h). Everything here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavix {

// Files above this size (more than 5 MiB) go to the large-file executors,
// which read by positioned reads: below it one sequential pass through the
// buffered reader is cheaper.
inline constexpr uint64_t kLargeFileMinBytes = 5'242'881;
// Inputs of at least this many bytes (more than 10 MiB) are read by worker
// threads when two or more may run: below it one sequential pass is cheaper
// than starting threads.
inline constexpr uint64_t kParallelMinBytes = 10'485'761;
// The smallest FROM file of a join whose records are probed by worker
// threads (8 MiB): a join's probe costs more per record than a scan's.
inline constexpr uint64_t kParallelJoinMinBytes = uint64_t{8} << 20;
// A lone count(*) is counted by worker threads over ranges of at least this
// many bytes, so small bodies stay on the calling thread.
inline constexpr uint64_t kCountBytesPerWorker = uint64_t{1} << 20;
// Groups from which the rows of a grouping scanned on worker threads are
// rendered on threads too: below it one thread renders them sooner than
// threads start.
inline constexpr size_t kParallelRenderMinGroups = 16'384;
// A window of ORDER BY (LIMIT + OFFSET) of at most this many rows is kept
// in a bounded heap rather than by sorting every row: the heap costs one
// comparison against its root per row and memory for the kept rows only,
// while a larger heap would lose to a plain sort.
inline constexpr uint64_t kTopNMaxRows = 1024;
// The most worker threads one executor starts.
inline constexpr uint64_t kMaxWorkerThreads = 1024;

// The statement as the plan sees it. The driver describes the parsed query
// (driver/executor_choice.h); the executors add what they know once they
// have compiled it.
struct StatementShape {
  bool from_stdin = false;      // FROM is exactly "stdin" or "-"
  bool has_joins = false;
  bool joins_stdin = false;     // a joined table (after JOIN) is "stdin" or "-"
  bool any_aggregate = false;   // some select item is an aggregate (never with *)
  bool all_aggregates = false;  // every select item is an aggregate
  bool has_group_by = false;
  bool distinct = false;
  bool select_star = false;
  // The select list holds computed expressions by the classification the
  // grouping executor shares (decides the DISTINCT rewrite).
  bool scalar_exprs = false;
  // Some item is not a plain column reference with an optional alias
  // (decides whether workers over a large file run the expression scan);
  // implied by `scalar_exprs`.
  bool computed_select = false;
  bool has_order_by = false;
  int32_t limit = -1;
  int32_t offset = 0;
  bool has_having = false;

  // The output and input layout of the options.
  bool csv_output = false;     // the answer is CSV text
  bool comma_delimiter = true;
  bool header_row = true;      // the input starts with a header row

  // Known to the aggregating executors once the select list is compiled.
  bool lone_count_star = false;     // one count(*) and nothing that filters rows
  bool distinct_keys_only = false;  // the answer is the distinct group keys themselves
  bool keeps_lists = false;         // an aggregate keeps a list in record order
};

// Which executor answers the statement.
enum class Executor : uint8_t {
  stdin_group_by,          // spool standard input, then runGroupByQuery
  stdin_global_aggregate,  // spool standard input, then runGlobalAggregateQuery
  stdin_sorted,            // spool standard input, then runStreamingQuery
  stdin_distinct_rewrite,  // spool standard input, then the DISTINCT rewrite
  stdin_scan,              // runStdinQuery
  join_aggregate,          // a join feeding aggregates or GROUP BY through a record feed
  join,                    // runJoinQuery
  group_by,                // runGroupByQuery
  global_aggregate,        // runGlobalAggregateQuery
  distinct_rewrite,        // SELECT DISTINCT over plain columns as a GROUP BY
  streaming,               // runStreamingQuery
  large_file,              // runLargeFileQuery
  parallel_scan,           // runParallelScanQuery
  parallel_expr,           // runParallelExprQuery
  refuse_mixed,            // MixedAggregateAndNonAggregateSelect
  refuse_stdin_join,       // Unsupported: a join over standard input
};

// Where the records of the executor come from.
enum class RecordSource : uint8_t {
  none,            // a refusal reads nothing
  standard_input,  // read as it arrives
  spool,           // standard input copied to a nameless file first
  file,            // the FROM file (for a join: the FROM table probed)
  join_feed,       // the joined rows of a join, handed over record by record
};

// How a file is read.
enum class FileAccess : uint8_t {
  none,        // not a file (a feed), or nothing is read
  streamed,    // through the buffered reader, front to back
  whole_body,  // on one thread, the whole body front to back by positioned reads
  positioned,  // by positioned reads, range by range
};

// How the worker threads take the ranges of the input.
enum class RangeSharing : uint8_t {
  none,        // one thread reads everything
  per_thread,  // one range per thread, range i on thread i
  shared,      // several ranges per thread, taken in order as each is done
};

// How the answer's rows are produced.
enum class OutputStrategy : uint8_t {
  rows,                 // the executor's own row writer on its thread
  distinct_keys,        // the distinct keys of a shared set, ordered on threads
  render_parallel,      // grouped rows rendered on threads, written in group order
  render_parallel_offer,  // grouped rows rendered on threads, then offered in order
                          // to HAVING, ORDER BY, OFFSET and LIMIT
  top_rows,             // grouped rows of ORDER BY's window kept in a heap
  worker_files,         // each worker writes its rows to a file of its own,
                        // copied into the answer in range order
};

// What is known when the plan is asked.
struct InputFacts {
  // The executor asking about its own input, once chosen; the driver's first
  // question leaves it unset and the executor is chosen from the shape.
  std::optional<Executor> executor;
  // The records come from a join feed (the aggregating executors under a
  // join) rather than from a file.
  bool fed = false;
  bool measured = false;  // the fields below hold measurements
  // The size of the file read: the input, or the FROM file of a join or a
  // join feed.
  uint64_t bytes = 0;
  // The bytes after the header record; all of `bytes` when not measured.
  uint64_t body_bytes = 0;
  bool body_known = false;
  // Groups the grouping scan found (decides how its rows are rendered).
  size_t groups = 0;
  // The grouped ORDER BY keys hold numbers and texts, which no heap orders
  // consistently: every row is sorted.
  bool sort_keys_mixed = false;
};

struct ExecutionPlan {
  Executor executor = Executor::streaming;
  RecordSource source = RecordSource::none;
  FileAccess access = FileAccess::none;
  // Threads that read the records; 1 is the executor's own thread alone.
  size_t workers = 1;
  RangeSharing ranges = RangeSharing::none;
  OutputStrategy output = OutputStrategy::rows;

  bool parallel() const noexcept { return workers >= 2; }
};

// How the rows of ORDER BY are held until they are written.
enum class RowKeeping : uint8_t {
  every_row,  // every row is held, then all are sorted
  top_rows,   // only the best rows of the window, in a bounded heap
};

// How the parallel sorted scan puts the rows of its workers in order.
enum class SortedMerge : uint8_t {
  worker_heaps,    // each worker keeps its best rows in a heap; the heaps'
                   // rows are sorted together
  one_heap_again,  // the heaps cannot be merged: one heap reads the whole
                   // body again, in input order
  sorted_runs,     // each worker sorts its rows; the runs are merged
  sort_all,        // every row of every worker is sorted at once
};

// What the parallel sorted scan knows when it asks `planSortedMerge`:
// before its workers start (the fields after `workers` at their defaults)
// and once they have ended; a worker asks with its own range's facts.
struct SortedScanFacts {
  std::optional<uint64_t> window;  // LIMIT + OFFSET; none without LIMIT
  // DISTINCT with an ORDER BY key that is not among the output: repeats
  // may carry different keys and only the first in input order counts, so
  // they are dropped in input order before any sort.
  bool distinct_before_sort = false;
  size_t workers = 1;
  // Some key held both numbers and other texts, on which the ORDER BY rule
  // is no strict weak order.
  bool keys_mixed = false;
  bool runs_unsorted = false;  // some worker left its rows unsorted
};

// The number of worker threads for a body of `body_bytes` when `threads`
// may run: `threads` clamped to 1..kMaxWorkerThreads and to at most one per
// body byte (at least 1).
size_t plannedWorkers(uint64_t threads, uint64_t body_bytes) noexcept;

// The plan for a statement of shape `shape` over an input of which `input`
// is known, with `threads` threads allowed (the thread option, or the
// processor count when the option is 0).
ExecutionPlan planExecution(const StatementShape& shape, const InputFacts& input,
                            uint64_t threads) noexcept;

// What the plan is told by `executor` of the file it has opened: measured,
// `bytes` in all, its body from `data_start` on.
InputFacts measuredInputFacts(Executor executor, uint64_t bytes, uint64_t data_start) noexcept;

// The plan of a scan executor (`parallel_scan`, `parallel_expr`) over the
// file it has opened: `bytes` in all, its body from `data_start` on.
ExecutionPlan planOpenedScan(Executor executor, uint64_t bytes, uint64_t data_start,
                             uint64_t threads) noexcept;

// Rows of ORDER BY that arrive one at a time, with a window of `window`
// rows (LIMIT + OFFSET; none without LIMIT): a window of at most
// kTopNMaxRows is kept in a heap, every other row is held and sorted.
RowKeeping planArrivingRows(std::optional<uint64_t> window) noexcept;

// `rows` rows already held, to be sorted and cut to `limit` (none: not
// cut): a limit of at most kTopNMaxRows and under a quarter of the rows is
// found by offering every row to a heap, which then beats sorting them all.
RowKeeping planHeldRows(std::optional<uint64_t> limit, uint64_t rows) noexcept;

// How the parallel sorted scan orders its workers' rows. Heaps when the
// window is kept in one and DISTINCT drops no repeats before sorting. A
// worker's heap holds what one heap over the whole input would hold of its
// range only when no key mixes numbers and texts; when one does, over two or
// more workers, one heap reads the body again. Gathered rows are merged as
// sorted runs when every worker sorted its own (a stable merge of runs in
// range order gives the order one stable sort gives, for a strict weak
// order), else sorted at once. Asked before the workers start, it names
// the path every worker takes (heaps, or gathering rows and sorting them);
// asked by a worker with its range's facts, whether it sorts its run.
SortedMerge planSortedMerge(const SortedScanFacts& facts) noexcept;

}  // namespace tavix
