/*
 * Decides whether a grouped answer is its distinct key tuples alone, and writes it by ordering the
 * set's keys on worker threads and splitting each back into its columns.
 */
#include "exec/group/distinct_keys.h"

#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "exec/group/group_map.h"
#include "exec/group/group_order.h"
#include "exec/group/grouped_rows.h"
#include "exec/group/parallel_order.h"
#include "sql/select_classify.h"

namespace tavix {

bool answersWithDistinctKeys(const ParsedQuery& query, const AggregateSelectList& list,
                             const std::vector<GroupKeySpec>& keys) noexcept {
  // Any aggregate, ORDER BY, HAVING, computed expression, or an item count unlike the key count
  // rules the shortcut out.
  if (!list.specs.empty() || !query.order_keys.empty() || query.having_node != kNoNode ||
      describeSelectList(query).scalar_exprs || list.items.size() != keys.size())
    return false;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const AggregateOutputItem& item = list.items[i];
    // Output item i must be key part i itself, so reordered or repeated keys fail.
    if (item.kind != OutputItemKind::group_key || item.index != i) return false;
  }
  return true;
}

Error writeDistinctKeys(const ParsedQuery& query, const ShardedStringSet& set, size_t key_count,
                        size_t threads, ResultWriter& writer) {
  using Entry = GroupSortEntry<FieldSlice>;
  std::vector<Entry> entries;
  // Each shard's keys become sort entries; orderRuns puts them all in key order on up to `threads`
  // threads.
  TAVIX_TRY(orderRuns<Entry>(
      ShardedStringSet::kShardCount, set.size(), threads,
      [&](size_t shard, auto& into) -> Error {
        into.reserve(into.size() + set.shardSize(shard));
        set.forEachOfShard(shard, [&](std::string_view key) {
          into.push_back(makeGroupSortEntry(FieldSlice(key)));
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
    if (i + kLoadAhead < entries.size()) __builtin_prefetch(entries[i + kLoadAhead].item.data());
    // A key's decoded parts need live only until its row is offered.
    scratch.reset();
    TAVIX_TRY(splitCompositeKey(entries[i].item, key_count, parts.data(), scratch));
    // The parts are both the row and its kept values.
    TAVIX_TRY(rows.offer(writer, parts, parts));
  }
  return rows.finish(writer);
}

}  // namespace tavix
