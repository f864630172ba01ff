#include "exec/group/group_fold.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "common/allocator.h"
#include "common/flat_text_set.h"
#include "exec/aggregate/accumulators.h"
#include "exec/aggregate/aggregate_records.h"
#include "exec/aggregate/record_source.h"
#include "exec/group/group_map.h"
#include "exec/group/group_text_bound.h"
#include "exec/group/parallel_group_fold.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/parallel/parallel_tasks.h"
#include "exec/parallel/record_feed.h"
#include "exec/plan/path_trace.h"

namespace tavix {
namespace {

// The number of leading fields the statement reads: what the aggregates and
// the WHERE read (aggregateFieldSpan), and every key's column. Past
// kMaxRecordFields a longer record is TooManyColumns (AggregateRecordCut).
size_t groupFieldSpan(const RowFilter& filter, const std::vector<GroupKeySpec>& keys,
                      std::span<const AggregateSpec> specs) {
  return std::max<size_t>(aggregateFieldSpan(filter, specs), keyFieldSpan(keys));
}

// Folds one record into its group of `table` (an object, so the workers'
// loops inline it).
struct FoldIntoGroup {
  Error operator()(Group& group, const FieldSlice* fields, size_t count, GroupTable& table) const {
    return table.accumulate(group, fields, count);
  }
};

// Folds a worker's private group into a shard's.
struct MergeGroups {
  std::span<const AggregateSpec> specs;
  Error operator()(Group& into, const Group& from, GroupTable& table) const {
    return mergeGroupAccumulators(blockOf(into), blockOf(from), specs, table.arena());
  }
};

// Folds records one after another into one table on this thread. Once the
// table has outgrown the cache, records are folded in batches (in record
// order, so the answer is the same).
class OneTableFold final : public RecordSink {
 public:
  explicit OneTableFold(GroupTable& table)
      : table_(table), batch_(specsReadFields(table.specs())) {}

  Error take(const FieldSlice* fields, size_t count) override {
    if (!batched_) {
      if (table_.map().size() < kBatchedGroupMinimum) return table_.addRecord(fields, count);
      batched_ = true;
    }
    FieldSlice key;
    TAVIX_TRY(table_.composeKey(fields, count, key));
    batch_.add(key, hashGroupKey(key), fields, count);
    return batch_.full() ? finish() : Error::ok;
  }

  // Lets records tagged 1 up to `tags` find their group by their tag (see
  // GroupRangeFold::enableTags). May throw std::bad_alloc.
  void enableTags(uint64_t tags) { tag_groups_.assign(tags + 1, nullptr); }

  // While records are folded one at a time, a record whose tag has a group
  // folds into it, as `take` would.
  Error takeTagged(const FieldSlice* fields, size_t count, uint64_t tag) override {
    if (batched_ || tag >= tag_groups_.size() || table_.map().size() >= kBatchedGroupMinimum)
      return take(fields, count);
    Group*& known = tag_groups_[tag];
    if (known == nullptr) TAVIX_TRY(table_.groupOf(fields, count, known));
    return table_.accumulate(*known, fields, count);
  }

  // Folds the records still gathered.
  [[nodiscard]] Error finish() {
    FoldIntoGroup fold;
    return batch_.foldInto(table_, fold, parallel_group_detail::NoMoreAfterFold{});
  }

 private:
  GroupTable& table_;
  GroupRecordBatch batch_;
  bool batched_ = false;
  std::vector<Group*> tag_groups_;  // by tag: its group, once found
};

// Tags up to which the folds keep a group per tag. Finding groups by tag,
// measured: Q7 CPU 1.73 s -> 1.49 s on 8 threads (1 GiB).
constexpr uint64_t kMaxGroupTags = 4096;

// The tags by which the folds may find the groups of `source`'s records:
// its tag count when every key is made from columns that follow the tag,
// else 0.
template <typename Source>
uint64_t groupTagCount(const Source& source, const std::vector<GroupKeySpec>& keys) noexcept {
  const uint64_t tags = source.tagCount();
  if (tags == 0 || tags > kMaxGroupTags) return 0;
  for (const GroupKeySpec& key : keys)
    if (key.kind == GroupKeyKind::expression || !source.columnFollowsTag(key.column)) return 0;
  return tags;
}

// The distinct keys alone, on worker threads: each thread keeps the keys it
// meets, from range to range, in a private set, without a lock, until that
// set holds kPrivateGroupLimit keys; every later key goes to the shared
// `ShardedStringSet`. After every thread has ended the private keys are
// poured into the shared set, which then holds every distinct composite
// key of the input once. The keys are written in key order, so which
// thread reads which range does not matter (the plan shares the ranges).
//
// One thread's fold of keys, made by that thread at its first range: the
// keys it keeps to itself (the set's slots on the heap, the key copies in
// its arena), its way into the shared set and the table that composes the
// keys.
class DistinctKeyFold final : public RecordSink {
 public:
  DistinctKeyFold(const std::vector<GroupKeySpec>& keys, ShardedStringSet& shared)
      : to_shared_(shared), composer_(keys) {}
  DistinctKeyFold(const DistinctKeyFold&) = delete;
  DistinctKeyFold& operator=(const DistinctKeyFold&) = delete;
  ~DistinctKeyFold() { keys_.release(heap_); }

  // Inlined into the file's record loop, as a step this small should be
  // (the compiler keeps the call of a sink's method it may also call
  // through RecordSink). Measured: SELECT DISTINCT name (1 GiB, 8 threads)
  // takes 2.3 s of CPU inlined or not.
  [[gnu::always_inline]] Error take(const FieldSlice* fields, size_t count) override {
    FieldSlice key;
    TAVIX_TRY(composer_.composeKey(fields, count, key));
    const uint64_t hash = hashGroupKey(key);
    if (keys_.size() < kPrivateGroupLimit) {
      bool added = false;
      std::string_view kept;
      return keys_.insert(key, hash, heap_, copies_, kept, added);
    }
    return to_shared_.insert(key, hash);
  }

  // Pours the private keys into the shared set and flushes the batches.
  [[nodiscard]] Error finish() {
    Error error = Error::ok;
    keys_.forEach([&](std::string_view key, uint64_t hash) {
      if (error == Error::ok) error = to_shared_.insert(key, hash);
    });
    TAVIX_TRY(error);
    return to_shared_.flush();
  }

 private:
  ArenaAllocator arena_;
  const Allocator heap_ = cAllocator();        // the set's slots
  const Allocator copies_ = arena_.allocator();  // the key copies
  FlatTextSet keys_;
  // Keys past the private limit, in batches per shard of the shared set.
  ShardedStringSetWriter to_shared_;
  GroupTable composer_;  // builds the composite keys
};

// One thread of the key scan: its fold and what it keeps of the source.
template <typename Source>
struct DistinctKeyThread {
  DistinctKeyThread(const Source& source, const std::vector<GroupKeySpec>& keys,
                    ShardedStringSet& shared)
      : fold(keys, shared), records(source) {}

  DistinctKeyFold fold;
  typename Source::Thread records;
};

// A range keeps nothing of its own: its keys go to its thread's set.
struct DistinctKeyRange {};
using KeyWorker = ChunkWorker<DistinctKeyRange>;

// The steps of the key scan's pass over the ranges of `source`
// (runChunkWorkers): each thread folds the keys of the ranges it takes
// into its own DistinctKeyThread, made by that thread at its first range;
// the merge pours each thread's private keys into the shared set, which
// every pass starts from empty.
template <typename Source>
class DistinctKeyPass {
 public:
  using Thread = DistinctKeyThread<Source>;

  DistinctKeyPass(const Source& source, const std::vector<GroupKeySpec>& keys, size_t threads,
                  GroupTextBound* text_bound, std::unique_ptr<ShardedStringSet>& keys_out) noexcept
      : source_(source), keys_(keys), threads_(threads), text_bound_(text_bound),
        keys_out_(keys_out) {}

  Error beginPass() {
    keys_out_.reset(new (std::nothrow) ShardedStringSet);
    if (keys_out_ == nullptr) return Error::OutOfMemory;
    if (text_bound_ != nullptr) {
      text_bound_->reset();
      keys_out_->countNewTexts(text_bound_);
    }
    return keys_out_->init();
  }

  // Runs on the thread whose state it makes. May throw std::bad_alloc.
  Error makeThread(std::unique_ptr<Thread>& t) {
    t = std::make_unique<Thread>(source_, keys_, *keys_out_);
    return Error::ok;
  }

  // Runs on a worker thread.
  Error scan(KeyWorker& w, Thread& t) { return source_.feedRange(t.records, w, t.fold); }

  // Each thread's private keys go into the shared set on a task of their
  // own (up to the plan's threads at once), through the thread's writer.
  Error merge(std::span<KeyWorker> workers, std::span<std::unique_ptr<Thread>> threads) {
    TAVIX_TRY(firstWorkerError<KeyWorker>(workers));
    return runParallelTasks(threads_, threads.size(), [&](size_t i) -> Error {
      std::unique_ptr<Thread>& t = threads[i];
      if (t == nullptr) return Error::ok;
      TAVIX_TRY(t->fold.finish());
      t.reset();
      return Error::ok;
    });
  }

 private:
  const Source& source_;
  const std::vector<GroupKeySpec>& keys_;
  size_t threads_;
  GroupTextBound* text_bound_;
  std::unique_ptr<ShardedStringSet>& keys_out_;
};

// Reads every record of the ranges of `source` on worker threads and leaves
// every distinct composite key in `keys_out` (made here), each counted
// against `text_bound` when there is one. Returns the first error in range
// order of the workers, a thread's start error, FileTooBig (the bound) or
// OutOfMemory. May throw std::bad_alloc.
template <typename Source>
Error scanDistinctKeys(const Source& source, ChunkPlan& ranges,
                       const std::vector<GroupKeySpec>& keys, GroupTextBound* text_bound,
                       std::unique_ptr<ShardedStringSet>& keys_out) {
  DistinctKeyPass<Source> pass(source, keys, ranges.threads(), text_bound, keys_out);
  return runChunkWorkers<DistinctKeyRange, DistinctKeyThread<Source>>(ranges, pass);
}

// foldGroups over one record source.
template <typename Source>
Error foldSource(Source& source, const StatementShape& shape, const QueryOptions& options,
                 const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
                 GroupTable& table, GroupTextBound* text_bound, FoldedGroups& out) {
  ChunkPlan ranges;
  TAVIX_TRY(source.plan(shape, Executor::group_by, threadsAllowed(options.thread_count), ranges,
                        out.plan));
  const ExecutionPlan& plan = out.plan;
  const uint64_t tags = groupTagCount(source, keys);
  if (!plan.parallel()) {
    notePath(options.trace, PathStep::group_one_thread);
    table.chargeNewGroups(text_bound);
    OneTableFold fold(table);
    if (tags != 0) fold.enableTags(tags);
    TAVIX_TRY(source.feedAll(fold));
    return fold.finish();
  }
  notePath(options.trace, PathStep::group_parallel);
  if (plan.output == OutputStrategy::distinct_keys) {
    notePath(options.trace, PathStep::group_distinct_keys);
    return scanDistinctKeys(source, ranges, keys, text_bound, out.distinct_keys);
  }
  out.shards = std::make_unique<GroupShards>(keys, specs, ranges.threads());
  out.shards->chargeNewGroups(text_bound);
  return runParallelGroupScan(source, ranges, tags, keys, specs, *out.shards, FoldIntoGroup{},
                              MergeGroups{specs});
}

}  // namespace

Error foldGroups(const ParsedQuery& query, const QueryOptions& options,
                 const AggregateInput& input, const StatementShape& shape,
                 const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
                 const RowFilter& filter, GroupTable& table, GroupTextBound* text_bound,
                 FoldedGroups& out) {
  if (input.feed != nullptr) {
    FedRecordSource records(*input.feed);
    return foldSource(records, shape, options, keys, specs, table, text_bound, out);
  }
  FileRecordSource records(input, options.delimiter,
                           groupFieldSpan(filter, keys, specs), filter);
  return foldSource(records, shape, options, keys, specs, table, text_bound, out);
}

}  // namespace tavix
