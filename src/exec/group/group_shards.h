// The shared group map of a grouping scan on worker threads, and what the
// output reads of it once the scan has ended: a list of group tables, each
// guarded by its own lock while the workers run, the shard of a key picked
// from its hash, every group of the input in exactly one shard.
//
// The scan that fills the shards (the workers' private tables, the batches
// they send, the merge of what they kept) is the grouping executor's own
// (parallel_group_fold.h). Once it has ended the shards are only read, and
// the output lists their groups in key order (`orderShardGroups`) or reads
// each shard's table on a task of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_memory.h"
#include "exec/group/group_order.h"
#include "exec/group/group_scan.h"
#include "platform/platform.h"

namespace tavix {

// The fewest shards of the shared group map; more workers get one each.
inline constexpr size_t kMinGroupShards = 64;

// One shard of the shared group map.
struct GroupShard {
  GroupShard(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
             Allocator memory)
      : table(keys, specs, memory) {}

  platform::Mutex lock;  // guards `table` while workers run
  GroupTable table;
};

// The shared group map: max(workers, kMinGroupShards) shards.
class GroupShards {
 public:
  // `keys` and `specs` must outlive the shards. May throw std::bad_alloc.
  GroupShards(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
              size_t workers);

  // The shard of a key by its hash: the hash's upper half reduced to the
  // shard count, so the group map inside a shard, which picks slots by the
  // lower bits, sees them evenly spread.
  size_t indexOf(uint64_t hash) const noexcept {
    return static_cast<size_t>(((hash >> 32) * shards_.size()) >> 32);
  }
  GroupShard& shardOf(uint64_t hash) noexcept { return *shards_[indexOf(hash)]; }

  // Empties every shard, and starts the count of `chargeNewGroups` again.
  // Returns OutOfMemory.
  [[nodiscard]] Error clear();

  // Counts the row of every group a shard makes from now on against
  // `bound`, which must outlive the shards (GroupTable::chargeNewGroups).
  void chargeNewGroups(GroupTextBound* bound) noexcept;

  size_t size() const noexcept { return shards_.size(); }
  GroupShard& operator[](size_t i) noexcept { return *shards_[i]; }
  const GroupShard& operator[](size_t i) const noexcept { return *shards_[i]; }

  // The number of groups over every shard.
  size_t groupCount() const noexcept;

  // Where the workers' private tables of one scan into these shards take
  // their memory: the shards' pool, so the workers' tables grow without
  // each growth taking pages of its own, and what a private table gives
  // back once the shards have taken its groups serves the shards. Lives as
  // long as the shards.
  Allocator memory() noexcept { return memory_.allocator(); }

 private:
  const std::vector<GroupKeySpec>& keys_;
  std::span<const AggregateSpec> specs_;
  // The pool takes slabs of huge pages: every record a worker sends to the
  // shards looks up a random slot and group among all of theirs, and on
  // small pages nearly each of those reads also missed the address cache.
  // A grouping with few groups touches a few huge pages; one with many
  // fills the pages it touches. Measured, with the workers' tables on them
  // too: Q8 CPU 2.78 s -> 2.02 s on 8 threads (smaller blocks included).
  GroupMemoryPool memory_{pageAllocator()};  // ahead of the shards
  std::vector<std::unique_ptr<GroupShard>> shards_;
  GroupTextBound* text_bound_ = nullptr;
};

// Lists every group of the shards in key order (group_order.h) into `out`,
// on up to `threads` threads: each shard's groups sorted on their own, then
// the sorted shards merged, a range of keys per thread. Returns OutOfMemory.
[[nodiscard]] Error orderShardGroups(GroupShards& shards, size_t threads,
                                     GroupSortList<Group*>& out);

}  // namespace tavix
