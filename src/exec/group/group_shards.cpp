/*
 * Keeps one group table per shard, each drawing on the shared pool, and counts new groups against
 * an optional text bound. It also lists every shard's groups in key order once the scan has ended.
 */
#include "exec/group/group_shards.h"

#include <algorithm>
#include <new>

#include "exec/group/group_text_bound.h"
#include "exec/group/parallel_order.h"

namespace tavix {

GroupShards::GroupShards(const std::vector<GroupKeySpec>& keys,
                         std::span<const AggregateSpec> specs, size_t workers)
    : keys_(keys), specs_(specs) {
  // There are never fewer than kMinGroupShards shards: 8 workers get 64 shards, and 100 workers
  // get 100.
  shards_.resize(std::max(workers, kMinGroupShards));
  for (auto& shard : shards_)
    shard = std::make_unique<GroupShard>(keys_, specs_, memory_.allocator());
}

Error GroupShards::clear() {
  try {
    for (auto& shard : shards_) {
      // Empty shards are kept as they are; only shards holding groups get a fresh shard.
      if (shard->table.map().size() == 0) continue;
      shard = std::make_unique<GroupShard>(keys_, specs_, memory_.allocator());
      // A new table counts against no bound until one is given, so the current bound is handed on.
      shard->table.chargeNewGroups(text_bound_);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The bound's count restarts only after every shard has been rebuilt.
  if (text_bound_ != nullptr) text_bound_->reset();
  return Error::ok;
}

void GroupShards::chargeNewGroups(GroupTextBound* bound) noexcept {
  text_bound_ = bound;
  for (auto& shard : shards_) shard->table.chargeNewGroups(bound);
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
        // The list grows once by this shard's group count before its groups are added.
        into.reserve(into.size() + shards[s].table.map().size());
        collectGroupEntries(shards[s].table.map(), into);
        return Error::ok;
      },
      out);
}

}  // namespace tavix
