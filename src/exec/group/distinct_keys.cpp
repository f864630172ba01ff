#include "exec/group/distinct_keys.h"

#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/allocator.h"
#include "common/flat_text_set.h"
#include "exec/aggregate/aggregate_records.h"
#include "exec/group/group_map.h"
#include "exec/group/group_order.h"
#include "exec/group/grouped_rows.h"
#include "exec/group/parallel_order.h"
#include "exec/parallel/parallel_tasks.h"
#include "sql/select_classify.h"

namespace tavix {

namespace {

// What one thread of the scan keeps from one range to the next, made by
// that thread at its first range: the keys it keeps to itself (the set's
// slots on the heap, the key copies in its arena), its way into the shared
// set, its reader, its record cut and the table that composes the keys.
struct DistinctKeyThread {
  DistinctKeyThread(const ParallelGroupScan& scan, ShardedStringSet& shared)
      : to_shared(shared), cut(scan.delimiter, scan.field_span, *scan.filter), composer(*scan.keys) {}
  DistinctKeyThread(const DistinctKeyThread&) = delete;
  DistinctKeyThread& operator=(const DistinctKeyThread&) = delete;
  ~DistinctKeyThread() { keys.release(cAllocator()); }

  ArenaAllocator arena;
  FlatTextSet keys;
  // Keys past the private limit, in batches per shard of the shared set.
  ShardedStringSetWriter to_shared;
  ChunkLineReader reader;
  AggregateRecordCut cut;
  GroupTable composer;  // builds the composite keys
};

// A range keeps nothing of its own: its keys go to its thread's set.
struct DistinctKeyRange {};
using KeyWorker = ChunkWorker<DistinctKeyRange>;

Error scanKeyRange(const ParallelGroupScan& scan, DistinctKeyThread& t, KeyWorker& w) {
  FlatTextSet& own = t.keys;
  const Allocator arena = t.arena.allocator();
  const Allocator heap = cAllocator();
  return forEachChunkLine(
      t.reader, scan.input->handle, scan.delimiter, w,
      [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
        bool pass = false;
        TAVIX_TRY(t.cut.read(line, quote_free, pass));
        if (!pass) return Error::ok;
        const AggregateRecord record = t.cut.record();
        const FieldSlice key = t.composer.composeKey(record.fields, record.count);
        const uint64_t hash = hashGroupKey(key);
        if (own.size() < kPrivateGroupLimit) {
          bool added = false;
          std::string_view kept;
          return own.insert(key, hash, heap, arena, kept, added);
        }
        return t.to_shared.insert(key, hash);
      });
}

}  // namespace

bool answersWithDistinctKeys(const ParsedQuery& query, const AggregateSelectList& list,
                             const std::vector<GroupKeySpec>& keys) noexcept {
  if (!list.specs.empty() || query.has_order_by || query.has_having ||
      selectHasScalarExprs(query) || list.items.size() != keys.size())
    return false;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const AggregateOutputItem& item = list.items[i];
    const bool shows_key =
        (item.kind == OutputItemKind::group_key && item.index == i) ||
        (item.kind == OutputItemKind::source_column && keys[i].kind == GroupKeyKind::column &&
         keys[i].column == item.index);
    if (!shows_key) return false;
  }
  return true;
}

Error scanDistinctKeys(const ParallelGroupScan& scan, std::unique_ptr<ShardedStringSet>& keys_out) {
  const AggregateInput& input = *scan.input;
  // The keys are written in key order, so which thread reads which range
  // does not matter: the threads share many ranges.
  ChunkPlan plan;
  TAVIX_TRY(plan.initShared(input.csv.bytes(), input.csv.header.data_start,
                            scan.workers, scan.delimiter, input.handle));
  // Slot t is made and touched only by thread t while the workers run.
  std::vector<std::unique_ptr<DistinctKeyThread>> threads;
  return runChunkWorkers<DistinctKeyRange>(
      plan,
      [&](KeyWorker& w) -> Error {
        std::unique_ptr<DistinctKeyThread>& t = threads[w.thread];
        if (t == nullptr) t = std::make_unique<DistinctKeyThread>(scan, *keys_out);
        return scanKeyRange(scan, *t, w);
      },
      [&](std::span<KeyWorker> workers) -> Error {
        TAVIX_TRY(firstWorkerError<KeyWorker>(workers));
        // Each thread's private keys go into the shared set on a task of
        // their own, through the thread's writer.
        return runParallelTasks(plan.threads(), threads.size(), [&](size_t i) -> Error {
          std::unique_ptr<DistinctKeyThread>& t = threads[i];
          if (t == nullptr) return Error::ok;
          Error error = Error::ok;
          t->keys.forEach([&](std::string_view key, uint64_t hash) {
            if (error == Error::ok) error = t->to_shared.insert(key, hash);
          });
          TAVIX_TRY(error);
          TAVIX_TRY(t->to_shared.flush());
          t.reset();
          return Error::ok;
        });
      },
      // A pass run again after a recut starts from empty sets.
      [&]() {
        try {
          threads.clear();
          threads.resize(plan.threads());
          keys_out = std::make_unique<ShardedStringSet>();
        } catch (const std::bad_alloc&) {
          return Error::OutOfMemory;
        }
        return keys_out->init();
      });
}

Error writeDistinctKeys(const ParsedQuery& query, const ShardedStringSet& set, size_t key_count,
                        size_t threads, ResultWriter& writer) {
  using Entry = GroupSortEntry<const void>;
  std::vector<Entry> entries;
  TAVIX_TRY(orderRuns<Entry>(
      ShardedStringSet::kShardCount, set.size(), threads,
      [&](size_t shard, auto& into) -> Error {
        into.reserve(into.size() + set.shardSize(shard));
        set.forEachOfShard(shard, [&](std::string_view key) {
          into.push_back(makeGroupSortEntry<const void>(key, nullptr));
        });
        return Error::ok;
      },
      entries));
  GroupedRows rows(query, {});
  std::vector<FieldSlice> parts(key_count);
  ArenaAllocator scratch;  // parts that held a 0x00 byte, decoded
  // The keys lie at random places of the set: the key some entries ahead is
  // loaded while this one is written.
  constexpr size_t kLoadAhead = 16;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (rows.full()) break;
    if (i + kLoadAhead < entries.size()) __builtin_prefetch(entries[i + kLoadAhead].key.data());
    scratch.reset();
    TAVIX_TRY(splitCompositeKey(entries[i].key, key_count, parts.data(), scratch));
    TAVIX_TRY(rows.offer(writer, parts, parts));
  }
  return rows.finish(writer);
}

}  // namespace tavix
