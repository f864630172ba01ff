// The answer bound seen from the groups of a grouping: when every group
// becomes one row of the answer (no HAVING, no DISTINCT over the rows, no
// LIMIT or OFFSET), each new group is sure to write at least the key parts
// its row shows and one separator or line end per value. Those bytes are
// counted as the groups are made, against the answer limit, so a grouping
// whose rows could never fit fails with FileTooBig while it reads, instead
// of holding every group first and failing at the writer.
//
// The count is a lower bound of what the rows will write (values are
// written whole or quoted, never shorter), so a statement whose answer fits
// is never refused by it. One `GroupTextBound` serves one scan: the tables
// that make groups every scan keeps (the one-thread table, the shards, the
// shared set of distinct keys) charge it, each through a pending count of
// its own handed over in batches; a worker's private table does not, since
// its groups may repeat another thread's and reach a shard later anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "engine/output/answer_budget.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_map.h"
#include "exec/parallel/sharded_string_set.h"
#include "sql/parsed_query.h"

namespace tavix {

// Also the count of a shared set of distinct composite keys, each of which
// is a row.
class GroupTextBound final : public NewTextCount {
 public:
  // The bound for `query` grouped by `keys` with the select list `list`
  // against `limit` bytes.
  GroupTextBound(const std::vector<GroupKeySpec>& keys, const AggregateSelectList& list,
                 uint64_t limit)
      : key_count_(keys.size()), shown_(keys.size(), 0), row_fixed_(list.items.size()),
        budget_(limit) {
    for (const AggregateOutputItem& item : list.items) {
      if (item.kind == OutputItemKind::aggregate_value && item.index < list.specs.size()) {
        // A count is written in digits, never as the empty text.
        const AggregateKind kind = list.specs[item.index].kind;
        if (kind == AggregateKind::count || kind == AggregateKind::count_distinct) ++row_fixed_;
      } else if (item.kind == OutputItemKind::group_key && item.index < keys.size()) {
        shown_[item.index] = 1;
      }
    }
    all_shown_ = true;
    for (uint8_t s : shown_) all_shown_ = all_shown_ && s != 0;
  }

  // Whether every group of `query` becomes a row of its answer.
  static bool appliesTo(const ParsedQuery& query) noexcept {
    return !query.hasHaving() && !query.distinct && query.limit < 0 && query.offset == 0;
  }

  // The fewest bytes the row of the group whose composite key is `key`
  // writes: the decoded bytes of the key parts it shows, plus one byte per
  // value (its separator or the line end) and one per count. Reads the key once; runs only when a group is new.
  uint64_t rowBytes(FieldSlice key) const noexcept {
    if (key_count_ == 0) return row_fixed_;
    if (key_count_ == 1) return row_fixed_ + (shown_[0] != 0 ? key.size() : 0);
    if (all_shown_) {
      // A separator is two bytes and decodes to none, an escaped 0x00 two
      // bytes and decodes to one: each holds one 0x00 byte.
      uint64_t zeros = 0;
      size_t at = 0;
      while (at < key.size()) {
        const void* zero = std::memchr(key.data() + at, '\0', key.size() - at);
        if (zero == nullptr) break;
        ++zeros;
        // Past the 0x00 and the byte after it, which is never a 0x00.
        at = static_cast<size_t>(static_cast<const char*>(zero) - key.data()) + 2;
      }
      return row_fixed_ + key.size() - zeros - (key_count_ - 1);
    }
    uint64_t bytes = row_fixed_;
    size_t part = 0;
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] != '\0') {
        bytes += shown_[part];
        continue;
      }
      ++i;  // the byte after the 0x00 tells which pair it is
      if (i < key.size() && key[i] == kKeyPartSeparator[1]) {
        ++part;
      } else {
        bytes += shown_[part];
      }
    }
    return bytes;
  }

  // Counts rows of `bytes` in all; false once they pass the limit.
  bool charge(uint64_t bytes) noexcept override { return budget_.charge(bytes); }

  // A distinct key's row.
  uint64_t bytesOf(std::string_view key) const noexcept override { return rowBytes(key); }

  // Starts the count again at nothing (a scan run again after a recut).
  void reset() noexcept { budget_.reset(budget_.limit()); }

  // Bytes a table counts on its own before it charges them together: a few
  // hundred groups per charge, and 64 shards pending at most 4 MiB.
  static constexpr uint64_t kPendingBytes = 64u << 10;

 private:
  size_t key_count_;
  std::vector<uint8_t> shown_;  // per key: whether the row shows its part
  bool all_shown_ = true;
  uint64_t row_fixed_;  // one separator or line end per value, a digit per count
  AnswerBudget budget_;
};

}  // namespace tavix
