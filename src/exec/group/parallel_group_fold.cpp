/*
 * Sizes a worker's private table and lists its private groups shard by shard for the merge into
 * the shards.
 */
#include "exec/group/parallel_group_fold.h"

#include <algorithm>
#include <vector>

namespace tavix {

// Capped at 2048 groups whatever the range's length.
size_t workerGroupCapacity(uint64_t range_bytes) noexcept {
  return std::min<size_t>(initialGroupCapacity(range_bytes), 2048);
}

namespace parallel_group_detail {

void listPrivateGroupsByShard(const GroupShards& shards, GroupByWorkerContext& context) {
  const GroupEntryMap& map = context.private_table->map();
  context.shard_starts.assign(shards.size() + 1, 0);
  // Counts land one slot ahead, so the running sum leaves shard s's run at [shard_starts[s],
  // shard_starts[s + 1]).
  map.forEachGroup([&](uint64_t hash, const Group&) { ++context.shard_starts[shards.indexOf(hash) + 1]; });
  for (size_t s = 0; s < shards.size(); ++s) context.shard_starts[s + 1] += context.shard_starts[s];
  context.private_groups.resize(map.size());
  std::vector<size_t> next(context.shard_starts.begin(), context.shard_starts.end() - 1);
  map.forEachGroup([&](uint64_t hash, const Group& group) {
    context.private_groups[next[shards.indexOf(hash)]++] = HashedGroup{hash, &group};
  });
}

}  // namespace parallel_group_detail

}  // namespace tavix
