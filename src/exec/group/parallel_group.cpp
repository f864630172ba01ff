/*
 * Builds and empties the shard tables of the parallel grouping scan, lists each thread's private
 * groups shard by shard for the merge, and orders all shards' groups into one list.
 */
#include "exec/group/parallel_group.h"

#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "exec/group/parallel_order.h"

namespace tavix {

// Capped at 2048 groups whatever the range's length.
size_t workerGroupCapacity(uint64_t range_bytes) noexcept {
  return std::min<size_t>(initialGroupCapacity(range_bytes), 2048);
}

GroupShards::GroupShards(const std::vector<GroupKeySpec>& keys,
                         std::span<const AggregateSpec> specs, size_t workers)
    : keys_(keys), specs_(specs) {
  // At least kMinGroupShards shards, even with fewer workers.
  shards_.resize(std::max(workers, kMinGroupShards));
  for (auto& shard : shards_)
    shard = std::make_unique<GroupShard>(keys_, specs_, shard_memory_.allocator());
}

Error GroupShards::clear() {
  try {
    for (auto& shard : shards_)
      if (shard->table.map().size() != 0)
        shard = std::make_unique<GroupShard>(keys_, specs_, shard_memory_.allocator());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::ok;
}

namespace parallel_group_detail {

void listPrivateGroupsByShard(const GroupShards& shards, GroupByWorkerContext& context) {
  const GroupEntryMap& map = context.private_table->map();
  context.shard_starts.assign(shards.size() + 1, 0);
  // A counting sort by shard: each shard's groups are counted one slot ahead, a running sum turns
  // the counts into starts, then each group goes to its shard's next free position; counts 2 and 3
  // give starts 0, 2, 5.
  map.forEachGroup([&](uint64_t hash, const Group&) { ++context.shard_starts[shards.indexOf(hash) + 1]; });
  for (size_t s = 0; s < shards.size(); ++s) context.shard_starts[s + 1] += context.shard_starts[s];
  context.private_groups.resize(map.size());
  std::vector<size_t> next(context.shard_starts.begin(), context.shard_starts.end() - 1);
  map.forEachGroup([&](uint64_t hash, const Group& group) {
    context.private_groups[next[shards.indexOf(hash)]++] = HashedGroup{hash, &group};
  });
}

}  // namespace parallel_group_detail

Error orderShardGroups(GroupShards& shards, size_t threads, GroupSortList<Group>& out) {
  return orderRuns<GroupSortEntry<Group>>(
      shards.size(), shards.groupCount(), threads,
      [&](size_t s, auto& into) -> Error {
        into.reserve(into.size() + shards[s].table.map().size());
        collectGroupEntries(shards[s].table.map(), into);
        return Error::ok;
      },
      out);
}

size_t GroupShards::groupCount() const noexcept {
  size_t n = 0;
  for (const auto& shard : shards_) n += shard->table.map().size();
  return n;
}

}  // namespace tavix
