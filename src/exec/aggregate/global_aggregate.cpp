// runGlobalAggregateQuery: the input opened, the select list compiled, one
// accumulator block filled from every record that passes WHERE (on this
// thread, or, as the execution plan says for a large input, by worker
// threads whose blocks are merged in range order; for a lone count(*) the
// records are counted, on worker threads over a large enough body), the one
// row rendered, tested against HAVING and written subject to LIMIT and
// OFFSET.
#include "exec/aggregate/global_aggregate.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "engine/csv/record_count.h"
#include "engine/expr/row_filter.h"
#include "engine/output/result_writer.h"
#include "exec/aggregate/accumulators.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_records.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/aggregate/record_source.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/parallel/sharded_string_set.h"
#include "exec/plan/statement_shape.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/row_window.h"
#include "platform/platform.h"

namespace tavix {
namespace {

// Whether the statement is one count(*) (possibly inside ROUND or a CASE)
// with nothing that filters rows.
bool isLoneCountStar(const ParsedQuery& query, std::span<const AggregateSpec> specs) noexcept {
  return query.where_node == kNoNode && query.having_node == kNoNode && specs.size() == 1 &&
         specs[0].kind == AggregateKind::count && !specs[0].has_column && !specs[0].has_case &&
         specs[0].input == nullptr;
}

// The records of the body of the file counted as the record loop reads
// them, on the calling thread or on the workers of `ranges` as the plan
// says. The body is read by positioned reads into the counter's own
// buffer, up to the file's size at open.
Error countBodyRecords(const AggregateInput& input, const ExecutionPlan& exec_plan,
                       ChunkPlan& ranges, const QueryOptions& options, uint64_t& count) {
  if (!exec_plan.parallel()) {
    notePath(options.trace, PathStep::aggregate_count_one_thread);
    RangeRecordCount r;
    TAVIX_TRY(countFileRecordsInRange(input.handle, ScanRange{input.csv.header.data_start, input.csv.size},
                                      options.delimiter, r));
    count = r.count;
    return Error::ok;
  }
  notePath(options.trace, PathStep::aggregate_count_parallel);
  return runChunkWorkers<uint64_t>(
      ranges,
      [&](ChunkWorker<uint64_t>& w) -> Error {
        RangeRecordCount r;
        TAVIX_TRY(countFileRecordsInRange(input.handle, w.range, options.delimiter, r));
        w.local = r.count;
        w.status.ran_over = r.ran_over;
        return Error::ok;
      },
      [&](std::span<ChunkWorker<uint64_t>> done) -> Error {
        TAVIX_TRY(firstWorkerError<ChunkWorker<uint64_t>>(done));
        count = 0;
        for (const ChunkWorker<uint64_t>& w : done) count += w.local;
        return Error::ok;
      });
}

// One worker of the parallel scan: its block and the arena that holds it.
struct AggregateWorkerLocal {
  ArenaAllocator arena;
  GroupAccumulators* block = nullptr;  // in `arena`
};

using AggregateWorker = ChunkWorker<AggregateWorkerLocal>;

// The shared count(DISTINCT ...) sets of one pass of workers: one per such
// aggregate, null for the others.
struct DistinctSetsOfPass {
  std::vector<std::unique_ptr<ShardedStringSet>> by_spec;

  // Makes the sets, empty (new ones when called again).
  [[nodiscard]] Error init(std::span<const AggregateSpec> specs) {
    by_spec.resize(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].kind != AggregateKind::count_distinct) continue;
      by_spec[i].reset(new (std::nothrow) ShardedStringSet);
      if (by_spec[i] == nullptr) return Error::OutOfMemory;
      TAVIX_TRY(by_spec[i]->init());
    }
    return Error::ok;
  }

  // Sets the count of every aggregate that has a set.
  void countInto(std::vector<std::optional<uint64_t>>& distinct_counts) const {
    for (size_t i = 0; i < by_spec.size(); ++i)
      if (by_spec[i] != nullptr) distinct_counts[i] = by_spec[i]->size();
  }
};

// One thread's writers into the sets of a pass, null for the aggregates without
// a set.
struct DistinctWriters {
  std::vector<std::unique_ptr<ShardedStringSetWriter>> owned;
  std::vector<ShardedStringSetWriter*> by_spec;

  [[nodiscard]] Error init(const DistinctSetsOfPass& sets) {
    owned.resize(sets.by_spec.size());
    by_spec.assign(sets.by_spec.size(), nullptr);
    size_t count = 0;
    for (const auto& set : sets.by_spec) count += set != nullptr ? 1 : 0;
    const size_t batch_texts = ShardedStringSetWriter::batchTextsFor(count);
    for (size_t i = 0; i < sets.by_spec.size(); ++i) {
      if (sets.by_spec[i] == nullptr) continue;
      owned[i].reset(new (std::nothrow) ShardedStringSetWriter(*sets.by_spec[i], batch_texts));
      if (owned[i] == nullptr) return Error::OutOfMemory;
      by_spec[i] = owned[i].get();
    }
    return Error::ok;
  }

  [[nodiscard]] Error flush() {
    for (ShardedStringSetWriter* writer : by_spec)
      if (writer != nullptr) TAVIX_TRY(writer->flush());
    return Error::ok;
  }
};

// Folds each record it takes into one block, count(DISTINCT ...) texts going
// through `writers`.
class BlockSink final : public RecordSink {
 public:
  BlockSink(std::span<const AggregateSpec> specs, const AccumulatorPlan& plan,
            GroupAccumulators& block, ArenaAllocator& arena, const DistinctWriters& writers)
      : specs_(specs), plan_(plan), block_(block), arena_(arena), writers_(writers), inputs_(specs) {}

  Error take(const FieldSlice* fields, size_t count) override {
    if (!inputs_.any() || !plan_.readsInputs())
      return plan_.accumulate(specs_, block_, fields, count, arena_, writers_.by_spec);
    const Value* values = nullptr;
    TAVIX_TRY(inputs_.eval(fields, count, values));
    return plan_.accumulate(specs_, block_, fields, count, arena_, writers_.by_spec, values);
  }

 private:
  std::span<const AggregateSpec> specs_;
  const AccumulatorPlan& plan_;
  GroupAccumulators& block_;
  ArenaAllocator& arena_;
  const DistinctWriters& writers_;
  AggregateInputs inputs_;
};

// Makes a worker's empty block in its own arena. Runs on the worker's thread.
Error startWorkerBlock(std::span<const AggregateSpec> specs, AggregateWorkerLocal& local) {
  AccumulatorLayout layout;
  TAVIX_TRY(makeAccumulatorLayout(specs, layout));
  return newGroupAccumulators(local.arena, layout, local.block);
}

// Merges the ended workers' blocks into `block` in range order, releasing
// each worker's arena once its block is merged, so that lists and sets are
// held about once, not in the workers' blocks and in `block` at the same
// time; the first worker error in range order ends it.
Error mergeWorkerBlocks(std::span<AggregateWorker> done, std::span<const AggregateSpec> specs,
                        GroupAccumulators& block, ArenaAllocator& arena) {
  TAVIX_TRY(firstWorkerError<AggregateWorker>(done));
  for (AggregateWorker& w : done) {
    if (w.local.block != nullptr)
      TAVIX_TRY(mergeGroupAccumulators(block, *w.local.block, specs, arena));
    w.local.block = nullptr;
    w.local.arena.reset(ArenaAllocator::ResetMode::free_all);
  }
  return Error::ok;
}

// What the aggregates fold: the compiled aggregates and the block the records
// of the calling thread go to.
struct AggregateFold {
  std::span<const AggregateSpec> specs;
  const AccumulatorPlan* step;  // the per-record step of `specs`
  GroupAccumulators* block;     // empty, in `arena`
  ArenaAllocator* arena;
};

// The steps of the pass of workers over the ranges of `source`
// (runChunkWorkers): each range folds its records into a block of its own,
// in its own arena, count(DISTINCT ...) texts going to the pass's shared
// sets through writers of the range's own, flushed at its end; each thread
// keeps what it reads the source with (Source::Thread) from one range to
// the next. The merge folds the blocks into the fold's block in range order
// and sets the distinct counts.
template <typename Source>
class AggregatePass {
 public:
  using Thread = typename Source::Thread;

  AggregatePass(const Source& source, const AggregateFold& fold,
                std::vector<std::optional<uint64_t>>& distinct_counts) noexcept
      : source_(source), fold_(fold), distinct_counts_(distinct_counts) {}

  // Starts every pass from empty sets: a pass over ranges cut at line ends
  // is dropped when a cut missed a record start.
  Error beginPass() { return sets_.init(fold_.specs); }

  // Runs on the thread whose state it makes.
  Error makeThread(std::unique_ptr<Thread>& t) {
    t = std::make_unique<Thread>(source_);
    return Error::ok;
  }

  // Runs on a worker thread.
  Error scan(AggregateWorker& w, Thread& t) {
    TAVIX_TRY(startWorkerBlock(fold_.specs, w.local));
    DistinctWriters writers;
    TAVIX_TRY(writers.init(sets_));
    BlockSink sink(fold_.specs, *fold_.step, *w.local.block, w.local.arena, writers);
    TAVIX_TRY(source_.feedRange(t, w, sink));
    return writers.flush();
  }

  Error merge(std::span<AggregateWorker> done, std::span<std::unique_ptr<Thread>>) {
    TAVIX_TRY(mergeWorkerBlocks(done, fold_.specs, *fold_.block, *fold_.arena));
    sets_.countInto(distinct_counts_);
    return Error::ok;
  }

 private:
  const Source& source_;
  const AggregateFold& fold_;
  std::vector<std::optional<uint64_t>>& distinct_counts_;
  DistinctSetsOfPass sets_;
};

// Fills the fold's block from the records of `source` (already planned:
// `plan`, `ranges`) and sets the distinct counts: on this thread, or range
// by range on the plan's worker threads (AggregatePass). count(DISTINCT
// ...) texts go through batched writers into shared sets on one thread
// too: a batch loads the slots it looks up ahead of time, where one set per
// block would wait on memory once or twice per record. The first worker
// error in range order ends it.
template <typename Source>
Error aggregateRecords(const Source& source, const ExecutionPlan& plan, ChunkPlan& ranges,
                       const QueryOptions& options, const AggregateFold& fold,
                       std::vector<std::optional<uint64_t>>& distinct_counts) {
  if (!plan.parallel()) {
    notePath(options.trace, PathStep::aggregate_one_thread);
    DistinctSetsOfPass sets;
    TAVIX_TRY(sets.init(fold.specs));
    DistinctWriters writers;
    TAVIX_TRY(writers.init(sets));
    BlockSink sink(fold.specs, *fold.step, *fold.block, *fold.arena, writers);
    TAVIX_TRY(source.feedAll(sink));
    TAVIX_TRY(writers.flush());
    sets.countInto(distinct_counts);
    return Error::ok;
  }
  notePath(options.trace, PathStep::aggregate_parallel);
  AggregatePass<Source> pass(source, fold, distinct_counts);
  return runChunkWorkers<AggregateWorkerLocal, typename Source::Thread>(ranges, pass);
}

// Plans `source` and fills the fold's block from it. A lone count(*) over a
// file counts the file's records without cutting them; a feed's records,
// made one by one, are folded.
template <typename Source>
Error aggregateSource(Source& source, const StatementShape& shape, const QueryOptions& options,
                      const AggregateFold& fold, const AggregateInput& input,
                      std::vector<std::optional<uint64_t>>& distinct_counts) {
  ChunkPlan ranges;
  ExecutionPlan plan;
  TAVIX_TRY(source.plan(shape, Executor::global_aggregate, threadsAllowed(options.thread_count),
                        ranges, plan));
  if constexpr (Source::kFile) {
    if (shape.lone_count_star) return countBodyRecords(input, plan, ranges, options, fold.block->rows);
  }
  return aggregateRecords(source, plan, ranges, options, fold, distinct_counts);
}

}  // namespace

namespace {

Error runGlobalAggregate(const ParsedQuery& query, const ResultFile& result,
                         const QueryOptions& options, AggregateInput& input) {
  ResultWriter writer;
  initResultWriter(writer, result.handle, options.output_format, options.delimiter);
  limitResultWriter(writer, options.max_answer_bytes);

  AggregateSelectList list;
  AggregateCompileInput compile;
  compile.query = &query;
  compile.row_binder = input.binder(query);
  compile.column_labels = input.columnLabels();
  // The one row needs no order, but its ORDER BY keys are read as every
  // statement's are: each must name a value of the row.
  std::vector<SortKey> sort_keys;
  TAVIX_TRY(compileAggregateSelect(compile, list, sort_keys));
  boundBuiltTexts(list, options.max_answer_bytes);
  const std::vector<FieldSlice> labels = list.labelViews();  // the writer keeps views
  TAVIX_TRY(setResultColumns(writer, labels, options.omit_header));
  RowFilter filter;
  if (input.feed == nullptr) TAVIX_TRY(filter.init(query, *input.binder(query), options.strict));

  ArenaAllocator arena;
  AccumulatorLayout layout;
  TAVIX_TRY(makeAccumulatorLayout(list.specs, layout));
  GroupAccumulators* made = nullptr;
  TAVIX_TRY(newGroupAccumulators(arena, layout, made));
  GroupAccumulators& block = *made;

  std::vector<std::optional<uint64_t>> distinct_counts(list.specs.size());
  AccumulatorPlan plan;
  plan.compile(list.specs);
  StatementShape shape = describeClauses(query, options);
  shape.lone_count_star = isLoneCountStar(query, list.specs);
  const AggregateFold fold{list.specs, &plan, &block, &arena};
  if (input.feed != nullptr) {
    FedRecordSource records(*input.feed);
    TAVIX_TRY(aggregateSource(records, shape, options, fold, input, distinct_counts));
  } else {
    FileRecordSource records(input, options.delimiter,
                             aggregateFieldSpan(filter, list.specs), filter);
    TAVIX_TRY(aggregateSource(records, shape, options, fold, input, distinct_counts));
  }

  // The one row is rendered only when the window of OFFSET and LIMIT shows
  // it (a group_concat list past the answer limit fails only a row that is).
  UnsortedEmission emission(query, /*periodic_flush=*/false);
  if (!emission.window.showsNext()) return finishRowOutput(writer);
  ArenaAllocator output_arena;
  const Allocator out = output_arena.allocator();
  std::vector<FieldSlice> slots(list.slotCount());
  for (size_t i = 0; i < list.specs.size(); ++i)
    TAVIX_TRY(renderAggregateValue(out, list.specs[i], block, distinct_counts[i],
                                   slots[list.aggregateSlot(i)]));
  TAVIX_TRY(renderResultRow(list, slots.data(), output_arena));
  bool keep = true;
  TAVIX_TRY(resultRowPasses(list, slots.data(), output_arena, keep));
  const std::span<const FieldSlice> row(slots.data() + list.outputSlot(0), list.items.size());
  bool stop = false;
  if (keep) TAVIX_TRY(emitUnsortedRow(writer, emission, row, stop));
  return finishRowOutput(writer);
}

}  // namespace

Error runGlobalAggregateQuery(const ParsedQuery& query, const ResultFile& result,
                              const QueryOptions& options, const InputFile& file) {
  AggregateInput input;
  TAVIX_TRY(openAggregateInput(file, options, input));
  return runGlobalAggregate(query, result, options, input);
}

Error runGlobalAggregateQuery(const ParsedQuery& query, const ResultFile& result,
                              const QueryOptions& options, RecordFeed& feed) {
  AggregateInput input;
  TAVIX_TRY(openFedInput(feed, options, input));
  return runGlobalAggregate(query, result, options, input);
}

}  // namespace tavix
