#include "exec/group/group_shards.h"

#include <algorithm>
#include <new>

#include "exec/group/parallel_order.h"

namespace tavix {

GroupShards::GroupShards(const std::vector<GroupKeySpec>& keys,
                         std::span<const AggregateSpec> specs, size_t workers)
    : keys_(keys), specs_(specs) {
  shards_.resize(std::max(workers, kMinGroupShards));
  for (auto& shard : shards_)
    shard = std::make_unique<GroupShard>(keys_, specs_, memory_.allocator());
}

Error GroupShards::clear() {
  try {
    for (auto& shard : shards_)
      if (shard->table.map().size() != 0)
        shard = std::make_unique<GroupShard>(keys_, specs_, memory_.allocator());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::ok;
}

size_t GroupShards::groupCount() const noexcept {
  size_t n = 0;
  for (const auto& shard : shards_) n += shard->table.map().size();
  return n;
}

Error orderShardGroups(GroupShards& shards, size_t threads, GroupSortList<Group*>& out) {
  return orderRuns<GroupSortEntry<Group*>>(
      shards.size(), shards.groupCount(), threads,
      [&](size_t s, auto& into) -> Error {
        into.reserve(into.size() + shards[s].table.map().size());
        collectGroupEntries(shards[s].table.map(), into);
        return Error::ok;
      },
      out);
}

}  // namespace tavix
