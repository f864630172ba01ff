// The grouping of records: each record that passed WHERE is reduced to its
// composite key, found or added in the group map, and folded into its
// group's accumulator block.
//
// A `GroupTable` owns one group map, whose groups hold their composite key
// and their accumulator block in one piece (group_map.h), and the arena of
// what the blocks keep beyond their fixed states (sets, lists, wide sums);
// both take their memory from a group memory pool, the table's own (whose
// slabs are huge pages once they are large: every record reads a group at a
// random place) or one shared by the tables of a parallel scan. Nothing is
// freed before the table is. A group's key parts are found from its key
// (splitCompositeKey) where they are needed. Per record it reuses
// one key buffer and one scratch buffer, so a record of an existing group
// allocates nothing beyond what its aggregates keep (distinct texts, list
// values). One table belongs to one thread: the single-threaded scan has
// one, and tables filled by separate threads can be merged into one, since
// the map keeps every key's hash and `groupOfKey` takes a key made by
// another table of the same keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/short_key_index.h"
#include "common/text.h"
#include "exec/aggregate/accumulators.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_map.h"
#include "exec/group/group_memory.h"

namespace tavix {

using GroupEntryMap = GroupMap;

class GroupTextBound;

// A group's value is its accumulator block.
inline GroupAccumulators& blockOf(Group& group) noexcept {
  return *reinterpret_cast<GroupAccumulators*>(group.value());
}
inline const GroupAccumulators& blockOf(const Group& group) noexcept {
  return *reinterpret_cast<const GroupAccumulators*>(group.value());
}

// Groups the map is sized for before the first record, by input size: a
// larger input tends to hold more groups, and pre-sizing spares the first
// rounds of growth.
size_t initialGroupCapacity(uint64_t input_bytes) noexcept;

class GroupTable {
 public:
  // `keys` and `specs` (the aggregates every group accumulates) must outlive
  // the table. Its memory comes from a pool of its own, or from `memory`,
  // which must outlive it too.
  explicit GroupTable(const std::vector<GroupKeySpec>& keys,
                      std::span<const AggregateSpec> specs = {});
  GroupTable(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
             Allocator memory);
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // Sizes the map for `groups` groups. Returns OutOfMemory.
  [[nodiscard]] Error reserve(size_t groups) noexcept { return map_.reserve(groups); }

  // Finds or adds the group of the record `fields[0, field_count)`. Returns
  // OutOfMemory.
  [[nodiscard]] Error groupOf(const FieldSlice* fields, size_t field_count, Group*& group) {
    FieldSlice key;
    TAVIX_TRY(composeKey(fields, field_count, key));
    group = findShortGroup(key);
    if (group != nullptr) return Error::ok;
    bool added = false;
    return groupOfKey(key, hashGroupKey(key), group, added);
  }

  // The group of the composite key `key` while the table holds at most
  // kShortGroupLimit groups and `key` is short, found by the short-key
  // index without hashing; otherwise null, and the caller looks it up by
  // hash.
  Group* findShortGroup(FieldSlice key) const noexcept {
    if (map_.size() > kShortGroupLimit || key.size() > ShortKeyIndex<Group>::kMaxKeyBytes)
      return nullptr;
    return short_groups_.find(key);
  }

  // Folds the record `fields[0, field_count)` into its group. Returns
  // OutOfMemory.
  [[nodiscard]] Error addRecord(const FieldSlice* fields, size_t field_count) {
    Group* group = nullptr;
    TAVIX_TRY(groupOf(fields, field_count, group));
    return accumulate(*group, fields, field_count);
  }

  // Folds the record `fields[0, field_count)` into `group`, a group of this
  // table, by the table's compiled per-record step. Returns OutOfMemory.
  [[nodiscard]] Error accumulate(Group& group, const FieldSlice* fields, size_t field_count) {
    if (!inputs_.any() || !plan_.readsInputs())
      return plan_.accumulate(specs_, blockOf(group), fields, field_count, arena_);
    const Value* values = nullptr;
    TAVIX_TRY(inputs_.eval(fields, field_count, values));
    return plan_.accumulate(specs_, blockOf(group), fields, field_count, arena_, {}, values);
  }

  // Sets `key` to the composite key of the record `fields[0, field_count)`:
  // a view of the record, of the table's scratch buffer or of its key
  // buffer, valid until the next call. Returns FileTooBig or OutOfMemory
  // for an expression key whose text cannot be built.
  [[nodiscard]] Error composeKey(const FieldSlice* fields, size_t field_count, FieldSlice& key);

  // Finds or adds the group of the composite key `key` (whose hash is
  // `hash`), which may come from another table of the same keys. A new group
  // gets its key copied and a fresh accumulator block, and sets `added`.
  // Returns OutOfMemory, or FileTooBig once the rows of the groups counted
  // against `bound` (chargeNewGroups) pass it.
  [[nodiscard]] Error groupOfKey(FieldSlice key, uint64_t hash, Group*& group, bool& added);

  // Counts the row of every group this table makes from now on against
  // `bound` (group_text_bound.h), which must outlive the table; null stops
  // the count. Only for a table whose groups are the answer's: the one
  // table of a scan or a shard, never a worker's private table.
  void chargeNewGroups(GroupTextBound* bound) noexcept {
    text_bound_ = bound;
    text_pending_ = 0;
  }

  const GroupEntryMap& map() const noexcept { return map_; }
  // prefetchSlot and prefetchGroup of the map.
  void prefetchSlot(uint64_t hash) const noexcept { map_.prefetchSlot(hash); }
  Group* prefetchGroup(uint64_t hash) const noexcept { return map_.prefetchGroup(hash); }
  ArenaAllocator& arena() noexcept { return arena_; }
  size_t keyCount() const noexcept { return keys_.size(); }
  std::span<const AggregateSpec> specs() const noexcept { return specs_; }

 private:
  // Groups up to which every short key is also in `short_groups_`: a few
  // groups, found without hashing their key, in a table that stays in the
  // first-level cache.
  // Measured: Q3 CPU 1.64 s -> 1.45 s on 8 threads (1 GiB), 0.40 s -> 0.34 s
  // on one CPU (256 MiB).
  static constexpr size_t kShortGroupLimit = 64;

  // Counts the row of the new group of `key`; FileTooBig once the bound's
  // total has passed its limit.
  [[nodiscard]] Error chargeNewGroup(FieldSlice key) noexcept;

  const std::vector<GroupKeySpec>& keys_;
  std::span<const AggregateSpec> specs_;
  AccumulatorPlan plan_;  // the per-record step of specs_
  AccumulatorLayout layout_;
  Error layout_error_ = Error::ok;  // of making layout_, returned for the first group
  std::unique_ptr<GroupMemoryPool> own_memory_;  // when no memory was given
  GroupEntryMap map_;
  ShortKeyIndex<Group> short_groups_;
  ArenaAllocator arena_;
  std::string key_buffer_;     // the composite key of the current record
  GroupTextBound* text_bound_ = nullptr;  // see chargeNewGroups
  uint64_t text_pending_ = 0;  // row bytes counted here, not yet charged to text_bound_
  std::vector<char> scratch_;  // strftime and round parts
  bool expression_keys_ = false;
  ArenaAllocator key_arena_;   // the parts of expression keys, per record
  AggregateInputs inputs_;     // the computed arguments of `specs_`, per record
};

// Groups from which the one-thread scan folds records in batches
// (GroupRecordBatch): below it the table stays in a processor's cache and a
// record folded at once costs less than one gathered.
// Measured, with the batches: Q8 on one CPU 7.1-7.3 s -> 1.37-1.42 s of CPU.
inline constexpr size_t kBatchedGroupMinimum = 16'384;

// Whether the aggregates of `specs` read a record's fields: every aggregate but
// count(*) without a condition does. Without them a record gives its group
// nothing but its key.
bool specsReadFields(std::span<const AggregateSpec> specs) noexcept;

// Whether the aggregates of `specs` keep a list in record order
// (group_concat): workers over shared ranges would take its items out of
// order.
bool specsKeepLists(std::span<const AggregateSpec> specs) noexcept;

// Records gathered for one table and folded into it together. A table too
// large for the cache makes every record wait for one random slot and one
// random group; a batch loads all its records' slots, then all their
// groups, before it folds the first record, so the waits overlap. The batch
// copies each record's key and, when it keeps fields, its fields, so the
// records' own buffers may move on. Records are folded in the order they
// were added. One batch belongs to one thread.
// Measured, batches per shard against a lock per record: Q8 5.0 s -> 1.7 s on 8 threads.
class GroupRecordBatch {
 public:
  // Records a batch takes before it is folded.
  static constexpr size_t kRecords = 64;

  // `keeps_fields`: whether the fold reads the records' fields. Room for
  // `room` records of short keys is taken at once, so a batch that is
  // filled and folded over and over rarely grows. May throw std::bad_alloc.
  explicit GroupRecordBatch(bool keeps_fields, size_t room = kRecords);

  // Adds the record `fields[0, field_count)` with its composite key `key`,
  // whose hash is `hash`. May throw std::bad_alloc.
  void add(FieldSlice key, uint64_t hash, const FieldSlice* fields, size_t field_count);

  size_t size() const noexcept { return hashes_.size(); }
  bool full() const noexcept { return hashes_.size() >= kRecords; }

  // Folds the records, in order, into `table`: each record's group is found
  // or added (GroupTable::groupOfKey), then `fold(Group&, const FieldSlice*
  // fields, size_t count, GroupTable&) -> Error` takes the record (no fields
  // unless the batch keeps them) and `after(Group&, GroupTable&) -> Error`
  // runs. Empties
  // the batch. Returns the first error, the records after it not folded.
  template <typename Fold, typename After>
  [[nodiscard]] Error foldInto(GroupTable& table, Fold& fold, After&& after) {
    const size_t n = hashes_.size();
    for (size_t j = 0; j < n; ++j) table.prefetchSlot(hashes_[j]);
    // The groups found here spare most records the second probe below (and
    // keep the compiler from dropping a loop whose only effect is loading).
    guesses_.resize(n);
    for (size_t j = 0; j < n; ++j) guesses_[j] = table.prefetchGroup(hashes_[j]);
    size_t key_start = 0;
    size_t field_at = 0;  // the record's first entry of field_ends_
    size_t byte_at = 0;   // the record's first field byte
    Error error = Error::ok;
    for (size_t j = 0; j < n && error == Error::ok; ++j) {
      const FieldSlice key(keys_.data() + key_start, key_ends_[j] - key_start);
      key_start = key_ends_[j];
      size_t count = 0;
      if (keeps_fields_) {
        count = record_field_ends_[j] - field_at;
        for (size_t f = 0; f < count; ++f) {
          const size_t end = field_ends_[field_at + f];
          views_[f] = FieldSlice(field_bytes_.data() + byte_at, end - byte_at);
          byte_at = end;
        }
        field_at = record_field_ends_[j];
      }
      Group* group = guesses_[j];
      if (group == nullptr || group->key() != key) {
        bool added = false;
        error = table.groupOfKey(key, hashes_[j], group, added);
      }
      if (error == Error::ok) error = fold(*group, keeps_fields_ ? views_.data() : nullptr, count, table);
      if (error == Error::ok) error = after(*group, table);
    }
    clear();
    return error;
  }

 private:
  void clear() noexcept;

  bool keeps_fields_;
  std::vector<uint64_t> hashes_;
  std::vector<size_t> key_ends_;  // one per record: its key's end in keys_
  std::string keys_;
  std::vector<size_t> record_field_ends_;  // one per record: its fields' end in field_ends_
  std::vector<size_t> field_ends_;         // one per field: its end in field_bytes_
  std::string field_bytes_;
  std::vector<FieldSlice> views_;  // one record's fields while it is folded
  std::vector<Group*> guesses_;    // per record: its group as the slots show it, or null
};

}  // namespace tavix
