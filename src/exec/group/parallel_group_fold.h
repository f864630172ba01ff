// The grouping scan on worker threads, for large inputs (the execution plan
// decides): the grouping executor's own fold, included by its scan alone
// (group_fold.cpp). What the output reads of the result is the shards'
// interface (group_shards.h).
//
// The records come from a record source (exec/aggregate/record_source.h):
// the input file or a join feed, cut into record-aligned ranges as the
// plan says: several per thread, which the threads take one after the
// other as each is done with its last one, when no aggregate keeps a list
// (every other aggregate's value is the same in whatever order its records
// come, so the threads end together instead of waiting for the slowest);
// one per thread when one does. A thread takes the records of its ranges
// from the source (a file's read by positioned reads, cut and tested as on
// one thread; a feed's probed) and folds each into a group table of its
// own, without any lock, until that table
// holds kPrivateGroupLimit groups. From the next record on (whether its group is
// new or already private) the worker sends every record to the shared group
// map: `GroupShards`, a list of tables each guarded by its own lock, the
// shard of a key picked from its hash. The worker gathers the records it
// sends in one batch per shard (GroupRecordBatch: the key and, unless the
// groups count rows only, the fields) and takes a shard's lock once per
// batch, which loads all its records' slots and groups before folding them
// (the records wait on memory, a random slot and group each, far more than
// on the lock). A full batch whose shard is busy gathers more records
// rather than wait for the lock, up to kShardBatchMaxRecords.
// After every thread has ended, each thread's folding is finished (what its
// batches still gather folded, its private groups listed shard by shard,
// a thread per task); the shards take the threads' private groups, each
// shard on a thread of its own and the threads' groups in thread order; then
// each shard's groups are sorted on a thread of their own, and the sorted
// shards are merged into one list in key order, a range of keys per thread
// (orderShardGroups). The output reads that list.
//
// Order of a group's values: its shard entry takes what workers that had
// switched send while they run, batch by batch in the order they take the
// shard's lock (each worker's batches for a shard in its record order),
// then the private entries of the threads in thread order, each in its
// thread's record order; with lists each thread reads one range, its index
// the range's. A group_concat list is put back in record order:
// the shard marks every item with its range and whether the range kept it
// privately or sent it (privateListMark, sharedListMark), and the list is
// rendered in mark order. Additions into sums and averages follow the taking
// order, so their last bits may follow thread timing once a worker has
// switched; median values are ordered before use, and counts, minima, maxima,
// sets and variances do not depend on the order.
//
// Ownership and threads: the executor owns the shards and the threads'
// states for one scan. A thread writes its own state, and a shard only while
// holding that shard's lock, which it holds for one batch's find-or-add and
// fold; no lock is ever nested. The finishing tasks take the same locks; the
// merge runs after them and takes no lock: each of its threads owns one
// shard at a time and only reads the private groups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_map.h"
#include "exec/group/group_scan.h"
#include "exec/group/group_shards.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/parallel/parallel_tasks.h"
#include "exec/parallel/record_feed.h"
#include "platform/platform.h"

namespace tavix {

// Groups a worker keeps privately before it sends its records to the shards.
inline constexpr size_t kPrivateGroupLimit = 50'000;

// Groups a worker's table is sized for before its first record, by the
// length of its range.
size_t workerGroupCapacity(uint64_t range_bytes) noexcept;

// A private group with its key's hash, as the merge takes it.
struct HashedGroup {
  uint64_t hash;
  const Group* group;
};

// What one thread of the parallel grouping scan keeps from one range to the
// next.
struct GroupByWorkerContext {
  std::unique_ptr<GroupTable> private_table;
  // One batch per shard, once the worker has switched to the shards.
  std::vector<GroupRecordBatch> batches;
  // Set at the first record that finds the private table full; never
  // cleared: from then on every record of the thread goes to the shards.
  bool switched_to_shards = false;
  // Filled once every range is read: the private groups listed shard by
  // shard, those of shard s at [shard_starts[s], shard_starts[s + 1]), so
  // that each shard can take its share of every thread on a thread of its
  // own.
  std::vector<HashedGroup> private_groups;
  std::vector<size_t> shard_starts;
};

// A range keeps nothing of its own: its records go to its thread's state.
struct GroupRangeLocal {};
using GroupByWorker = ChunkWorker<GroupRangeLocal>;

namespace parallel_group_detail {

// The order marks of list items in a shard: range by range, a range's items
// taken privately (folded in by the merge) before those it sent to the
// shards, so putting a list in mark order puts it in record order.
inline uint32_t privateListMark(uint64_t range) noexcept { return static_cast<uint32_t>(2 * range); }
inline uint32_t sharedListMark(uint64_t range) noexcept { return static_cast<uint32_t>(2 * range + 1); }

// Lists a thread's private groups shard by shard into its context
// (private_groups, shard_starts). May throw std::bad_alloc.
void listPrivateGroupsByShard(const GroupShards& shards, GroupByWorkerContext& context);

// Records a shard's batch may gather while its lock is busy elsewhere,
// before the worker waits for the lock.
inline constexpr size_t kShardBatchMaxRecords = 4 * GroupRecordBatch::kRecords;

// Folds a full batch into its shard under one taking of the shard's lock
// (GroupRecordBatch::foldInto with `fold` and `after`). While another
// worker holds the lock the batch waits and gathers more records, up to
// kShardBatchMaxRecords, rather than the worker sleeping on the lock;
// `now` folds it whatever the lock's state (the range's end).
template <typename Fold, typename After>
[[nodiscard]] Error flushShardBatch(GroupShard& shard, GroupRecordBatch& batch, Fold& fold,
                                    After& after, bool now) {
  if (now || batch.size() >= kShardBatchMaxRecords) {
    shard.lock.lock();
  } else if (!shard.lock.tryLock()) {
    return Error::ok;
  }
  struct Unlock {
    platform::Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{shard.lock};
  return batch.foldInto(shard.table, fold, after);
}

// What a shard does after folding a record sent to it: a list item gets
// the mark of the sending range's sent items.
struct MarkSentItems {
  std::span<const AggregateSpec> specs;
  uint64_t range = 0;
  bool marks_lists = false;

  [[nodiscard]] Error operator()(Group& group, GroupTable& table) const {
    if (!marks_lists) return Error::ok;
    return markNewConcatItems(specs, blockOf(group), sharedListMark(range), false, table.arena());
  }
};

// Nothing more to do after a record is folded.
struct NoMoreAfterFold {
  [[nodiscard]] Error operator()(Group&, GroupTable&) const noexcept { return Error::ok; }
};

// One thread's records, in the order of its ranges and of each range, into
// its private table and the shards; `fold(Group&, const FieldSlice* fields,
// size_t count, GroupTable&)` takes a record into its group of the given
// table. `start` makes the private table, `beginRange` names the range the
// next records come from, `take` takes each record (its fields as the
// grouping cuts them), `finish` folds what is gathered and lists the private
// groups. Belongs to one thread at a time.
template <typename Fold>
class GroupRangeFold final : public RecordSink {
 public:
  GroupRangeFold(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
                 GroupShards& shards, GroupByWorkerContext& context, Fold& fold)
      : keys_(keys), specs_(specs), shards_(shards), context_(context), fold_(fold),
        keeps_fields_(specsReadFields(specs)),
        after_{specs, 0, specsKeepLists(specs)},
        own_batch_(keeps_fields_) {}

  // Makes the private table, sized for a thread reading `bytes` of input.
  [[nodiscard]] Error start(uint64_t bytes) {
    context_.private_table = std::make_unique<GroupTable>(keys_, specs_, shards_.memory());
    return context_.private_table->reserve(workerGroupCapacity(bytes));
  }

  void beginRange(uint64_t range) noexcept { after_.range = range; }

  [[nodiscard]] Error take(const FieldSlice* fields, size_t count) override {
    GroupByWorkerContext& context = context_;
    GroupTable& own = *context.private_table;
    FieldSlice key;
    TAVIX_TRY(own.composeKey(fields, count, key));
    if (!context.switched_to_shards) {
      if (Group* group = own.findShortGroup(key)) return fold_(*group, fields, count, own);
    }
    const uint64_t hash = hashGroupKey(key);
    if (!context.switched_to_shards) {
      // Once the private table has outgrown the cache, records are
      // folded into it in batches, in record order, while the batch
      // cannot take it to the limit: every record of the batch then
      // finds the table below the limit, as it would alone.
      const size_t held = own.map().size();
      if (held >= kBatchedGroupMinimum && held + own_batch_.size() < kPrivateGroupLimit) {
        own_batch_.add(key, hash, fields, count);
        return own_batch_.full() ? own_batch_.foldInto(own, fold_, NoMoreAfterFold{}) : Error::ok;
      }
      if (own_batch_.size() != 0) TAVIX_TRY(own_batch_.foldInto(own, fold_, NoMoreAfterFold{}));
      if (own.map().size() < kPrivateGroupLimit) {
        Group* group = nullptr;
        bool added = false;
        TAVIX_TRY(own.groupOfKey(key, hash, group, added));
        return fold_(*group, fields, count, own);
      }
      context.switched_to_shards = true;
      context.batches.reserve(shards_.size());
      for (size_t i = 0; i < shards_.size(); ++i)
        context.batches.emplace_back(keeps_fields_, kShardBatchMaxRecords);
    }
    const size_t index = shards_.indexOf(hash);
    GroupRecordBatch& batch = context.batches[index];
    batch.add(key, hash, fields, count);
    if (!batch.full()) return Error::ok;
    return flushShardBatch(shards_[index], batch, fold_, after_, false);
  }

  // Lets records tagged 1 up to `tags` find their group by their tag once
  // the tag's first record has found it: every key of the grouping is
  // made from columns that follow the tag. May throw std::bad_alloc.
  void enableTags(uint64_t tags) { tag_groups_.assign(tags + 1, nullptr); }

  // `take` for a record with a tag. While the worker keeps its records
  // privately and holds none gathered for a batch, a record whose tag has
  // a group folds into it, as `take` would fold it there at once.
  [[nodiscard]] Error takeTagged(const FieldSlice* fields, size_t count, uint64_t tag) override {
    GroupByWorkerContext& context = context_;
    if (tag >= tag_groups_.size() || context.switched_to_shards || own_batch_.size() != 0)
      return take(fields, count);
    GroupTable& own = *context.private_table;
    const size_t held = own.map().size();
    if (held >= kPrivateGroupLimit) return take(fields, count);
    Group*& known = tag_groups_[tag];
    if (known != nullptr) return fold_(*known, fields, count, own);
    // The first record of the tag takes the path of `take` when that path
    // folds it into its group at once.
    FieldSlice key;
    TAVIX_TRY(own.composeKey(fields, count, key));
    Group* group = own.findShortGroup(key);
    if (group == nullptr) {
      if (held >= kBatchedGroupMinimum) return take(fields, count);
      bool added = false;
      TAVIX_TRY(own.groupOfKey(key, hashGroupKey(key), group, added));
    }
    known = group;
    return fold_(*group, fields, count, own);
  }

  [[nodiscard]] Error finish() {
    GroupByWorkerContext& context = context_;
    if (own_batch_.size() != 0)
      TAVIX_TRY(own_batch_.foldInto(*context.private_table, fold_, NoMoreAfterFold{}));
    for (size_t i = 0; i < context.batches.size(); ++i)
      if (context.batches[i].size() != 0)
        TAVIX_TRY(flushShardBatch(shards_[i], context.batches[i], fold_, after_, true));
    listPrivateGroupsByShard(shards_, context);
    return Error::ok;
  }

 private:
  const std::vector<GroupKeySpec>& keys_;
  std::span<const AggregateSpec> specs_;
  GroupShards& shards_;
  GroupByWorkerContext& context_;
  Fold& fold_;
  bool keeps_fields_;
  MarkSentItems after_;
  GroupRecordBatch own_batch_;
  std::vector<Group*> tag_groups_;  // by tag: its group in the private table, once found
};

// One thread of a grouping pass: its state, its fold, and what it keeps
// of the record source (its reader, its record cut) from one range to the
// next.
template <typename Fold, typename Source>
struct GroupPassThread {
  GroupPassThread(const Source& source, const std::vector<GroupKeySpec>& keys,
                  std::span<const AggregateSpec> specs, GroupShards& shards, Fold& step)
      : fold(keys, specs, shards, context, step), records(source) {}

  GroupByWorkerContext context;
  GroupRangeFold<Fold> fold;
  typename Source::Thread records;
};

// How many private groups ahead the merge starts loading a group's private
// block and shard slot, and the shard's group.
// Measured: Q8 CPU 1.96-2.06 s -> 1.88-2.03 s on 8 threads (about 3 %).
inline constexpr size_t kMergeSlotLead = 16;
inline constexpr size_t kMergeGroupLead = 8;

// The most rounds the merge of the private groups takes.
inline constexpr size_t kMergeRounds = 8;

// Folds every thread's private groups into the shards, the threads in
// thread order (`contexts`, null for a thread that read nothing), in up to
// kMergeRounds rounds of consecutive threads, each round a shard per task on
// up to `threads` threads; `merge(Group& into, const Group& from,
// GroupTable& into_table)` folds one group into another (into a fresh one
// for a group new to its shard) and runs on several threads at once, each
// call on its own shard's table. The private tables of a round's threads are
// released as soon as the shards have taken their groups, so that their
// memory serves the shards that grow while the next round's groups come in.
// Returns the first error in round order, then shard order.
template <typename Merge>
[[nodiscard]] Error mergePrivateGroups(std::span<GroupByWorkerContext* const> contexts,
                                       GroupShards& shards, size_t threads, Merge& merge) {
  const size_t per_round = (contexts.size() + kMergeRounds - 1) / kMergeRounds;
  for (size_t round_start = 0; round_start < contexts.size(); round_start += per_round) {
    const size_t round_end = std::min(contexts.size(), round_start + per_round);
    TAVIX_TRY(runParallelTasks(threads, shards.size(), [&](size_t s) -> Error {
      GroupTable& table = shards[s].table;
      const bool marks_lists = specsKeepLists(table.specs());
      for (size_t t = round_start; t < round_end; ++t) {
        if (contexts[t] == nullptr) continue;
        const GroupByWorkerContext& context = *contexts[t];
        const size_t first = context.shard_starts[s];
        const size_t last = context.shard_starts[s + 1];
        const HashedGroup* groups = context.private_groups.data();
        for (size_t j = first; j < last; ++j) {
          // Each group waits on its private block, its slot in the shard and
          // the shard's group: start loading the private block and the slot a
          // few groups ahead, and the shard's group (found through the slot
          // loaded by then) a little later.
          if (j + kMergeSlotLead < last) {
            __builtin_prefetch(groups[j + kMergeSlotLead].group);
            table.prefetchSlot(groups[j + kMergeSlotLead].hash);
          }
          if (j + kMergeGroupLead < last)
            (void)table.prefetchGroup(groups[j + kMergeGroupLead].hash);
          const HashedGroup& from = groups[j];
          Group* into = nullptr;
          bool added = false;
          TAVIX_TRY(table.groupOfKey(from.group->key(), from.hash, into, added));
          TAVIX_TRY(merge(*into, *from.group, table));
          // A list the shard took out of order has marks; what a range kept
          // to itself goes ahead of what it sent to the shards (with lists,
          // thread t read range t alone).
          if (marks_lists)
            TAVIX_TRY(markNewConcatItems(table.specs(), blockOf(*into), privateListMark(t), true,
                                         table.arena()));
        }
      }
      return Error::ok;
    }));
    for (size_t t = round_start; t < round_end; ++t) {
      if (contexts[t] == nullptr) continue;
      contexts[t]->private_table.reset();
      std::vector<HashedGroup>().swap(contexts[t]->private_groups);
    }
  }
  return Error::ok;
}

// The steps of one grouping pass over the ranges of `source`
// (runChunkWorkers): each thread keeps its state (GroupPassThread) from one
// range to the next, made by that thread at its first range, the private
// table sized for `share_bytes` of input, finding groups by tag when `tags`
// is not 0 (GroupRangeFold::enableTags); each range's records go to its
// thread's fold. The merge finishes the threads' folds and merges their
// private groups into the shards, which every pass starts from empty.
template <typename Fold, typename Source, typename Merge>
class GroupPass {
 public:
  using Thread = GroupPassThread<Fold, Source>;

  GroupPass(const Source& source, uint64_t tags, uint64_t share_bytes, size_t threads,
            const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
            GroupShards& shards, Fold& fold, Merge& merge) noexcept
      : source_(source), tags_(tags), share_bytes_(share_bytes), threads_(threads), keys_(keys),
        specs_(specs), shards_(shards), fold_(fold), merge_(merge) {}

  Error beginPass() { return shards_.clear(); }

  // Runs on the thread whose state it makes. May throw std::bad_alloc.
  Error makeThread(std::unique_ptr<Thread>& t) {
    t = std::make_unique<Thread>(source_, keys_, specs_, shards_, fold_);
    TAVIX_TRY(t->fold.start(share_bytes_));
    if (tags_ != 0) t->fold.enableTags(tags_);
    return Error::ok;
  }

  // Runs on a worker thread.
  Error scan(GroupByWorker& w, Thread& t) {
    t.fold.beginRange(w.index);
    return source_.feedRange(t.records, w, t.fold);
  }

  // The first worker error in range order comes before the finishing of
  // the threads' folds, each on one of up to `threads` threads, whose first
  // error in thread order comes before the merge of their private groups.
  Error merge(std::span<GroupByWorker> workers, std::span<std::unique_ptr<Thread>> threads) {
    TAVIX_TRY(firstWorkerError<GroupByWorker>(workers));
    TAVIX_TRY(runParallelTasks(threads_, threads.size(), [&](size_t t) -> Error {
      return threads[t] != nullptr ? threads[t]->fold.finish() : Error::ok;
    }));
    // The threads' states in thread order, null for a thread that read no
    // range.
    std::vector<GroupByWorkerContext*> contexts(threads.size(), nullptr);
    for (size_t t = 0; t < threads.size(); ++t)
      if (threads[t] != nullptr) contexts[t] = &threads[t]->context;
    return mergePrivateGroups(std::span<GroupByWorkerContext* const>(contexts), shards_, threads_,
                              merge_);
  }

 private:
  const Source& source_;
  uint64_t tags_;
  uint64_t share_bytes_;
  size_t threads_;  // the plan's threads
  const std::vector<GroupKeySpec>& keys_;
  std::span<const AggregateSpec> specs_;
  GroupShards& shards_;
  Fold& fold_;
  Merge& merge_;
};

}  // namespace parallel_group_detail

// Runs the grouping scan on worker threads over the ranges of `source` that
// `ranges` cuts (the source planned them), each range on the thread that
// takes it, finding groups by tag when `tags` is not 0; then finishes the
// threads' folds and merges their private groups into the shards, leaving
// every group of the input in exactly one shard of `shards` (emptied before
// each pass). `fold(Group&, const FieldSlice* fields, size_t count,
// GroupTable&)` takes a record into its group of the given table, and
// `merge` is as in mergePrivateGroups; both run on many threads at once,
// each call on its own group and table. Returns the first error in range
// order of the workers (the read's, the fold's, OutOfMemory), the start
// error of a worker thread, or the merge's error.
template <typename Source, typename Fold, typename Merge>
[[nodiscard]] Error runParallelGroupScan(const Source& source, ChunkPlan& ranges, uint64_t tags,
                                         const std::vector<GroupKeySpec>& keys,
                                         std::span<const AggregateSpec> specs,
                                         GroupShards& shards, Fold&& fold, Merge&& merge) {
  using Pass = parallel_group_detail::GroupPass<std::remove_reference_t<Fold>, Source,
                                                std::remove_reference_t<Merge>>;
  const std::span<const ScanRange> cuts = ranges.ranges();
  const uint64_t body = cuts.empty() ? 0 : cuts.back().end - cuts.front().start;
  const size_t threads = std::max<size_t>(ranges.threads(), 1);
  Pass pass(source, tags, body / threads, threads, keys, specs, shards, fold, merge);
  return runChunkWorkers<GroupRangeLocal, typename Pass::Thread>(ranges, pass);
}

}  // namespace tavix
