// The rows of grouped output once each group is rendered: DISTINCT over whole
// rows, then either written at once (in group order, OFFSET rows passed over,
// an early stop at LIMIT) or, with ORDER BY, kept and written after a stable
// sort, the window [OFFSET, OFFSET + LIMIT).
//
// A kept row is its output texts followed by the group's key parts (an
// ORDER BY key may name a GROUP BY item that is not shown); only the output
// texts are ever written. Kept rows are copied into the object's arena once.
// Belongs to the executor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/output/result_writer.h"
#include "exec/rows/distinct_rows.h"
#include "exec/rows/row_window.h"
#include "exec/sort/order_rule.h"
#include "sql/parsed_query.h"

namespace tavix {

// The rows of the window of a grouped ORDER BY with LIMIT + OFFSET of at
// most kTopNMaxRows, kept as a bounded heap instead of a row per group.
//
// Groups may be offered in any order: a row ranks by the ORDER BY rule over
// its sort key values and, on a tie, by its group's composite key, which is
// the order the stable sort of the rows in group order gives, so the kept
// rows are exactly the first LIMIT + OFFSET rows of that sort. That holds
// while every sort key holds only numbers or only texts (the rule is then a
// strict weak order); `mixed` tells when a key has held both, and the
// caller then sorts every row instead. An entry keeps the sort key values
// (texts copied into a buffer of its own, reused when the entry is
// replaced), the group's composite key (a view that outlives the heap) and
// the group, whose row the caller renders again once the window is known.
// Belongs to one thread; heaps filled on several threads merge into one.
class GroupTopRows {
 public:
  // `keys` index into an offered row's output texts followed by its key
  // parts and sort values (as compileAggregateSelect gives them); `k`:
  // LIMIT + OFFSET.
  GroupTopRows(std::span<const SortKey> keys, size_t k);

  // Offers the row `row` (output texts) of the group `group`, whose key parts
  // are `key_parts` and whose composite key is `key`. May throw
  // std::bad_alloc.
  void offer(std::span<const FieldSlice> row, std::span<const FieldSlice> key_parts,
             FieldSlice key, void* group);

  // Offers every row `other` keeps (and what it saw of mixed keys). May
  // throw std::bad_alloc.
  void takeFrom(const GroupTopRows& other);

  // Whether some sort key has held both a number and a text.
  bool mixed() const noexcept { return mixed_; }

  // The kept groups in ORDER BY order (ties by composite key).
  std::vector<void*> ordered() const;

 private:
  // One sort key value: its number and where its text lies in `texts`
  // (positions, since an entry and its texts move within the heap).
  struct Value {
    double number;
    size_t begin;
    size_t size;
  };
  struct Entry {
    std::vector<Value> values;  // one per sort key
    std::string texts;
    FieldSlice key;
    void* group = nullptr;

    OrderValue at(size_t i) const noexcept {
      return OrderValue{values[i].number, FieldSlice(texts.data() + values[i].begin, values[i].size)};
    }
  };

  // Whether `a` ranks before `b`.
  bool ranksBefore(const Entry& a, const Entry& b) const noexcept;
  // Fills `entry` from the values (texts copied into the entry).
  void fill(Entry& entry, std::span<const FieldSlice> texts, FieldSlice key, void* group) const;
  void offerEntry(std::span<const FieldSlice> texts, FieldSlice key, void* group);

  std::vector<SortKey> keys_;
  size_t k_;
  std::vector<Entry> heap_;  // the worst kept row first once k_ are kept
  Entry scratch_;            // the offered row, before it is taken
  std::vector<FieldSlice> key_texts_;
  std::vector<uint8_t> kinds_;  // per key: 1 a number seen, 2 a text
  bool mixed_ = false;
};

class GroupedRows {
 public:
  // `sort_keys` empty means no ORDER BY.
  GroupedRows(const ParsedQuery& query, std::vector<SortKey> sort_keys) noexcept;
  GroupedRows(const GroupedRows&) = delete;
  GroupedRows& operator=(const GroupedRows&) = delete;

  // True once no further row can be written (LIMIT reached without ORDER BY,
  // or LIMIT 0 from the start): the remaining groups need not be rendered.
  bool full() const noexcept { return stop_; }

  // Offers one rendered row (texts valid only for the call) with the group's
  // key parts. Returns the writer's error or OutOfMemory.
  [[nodiscard]] Error offer(ResultWriter& writer, std::span<const FieldSlice> row,
                            std::span<const FieldSlice> key_parts);

  // Whether rows are kept for ORDER BY without DISTINCT, so that `keep` may
  // take them.
  bool keepsEveryRow() const noexcept { return !sort_keys_.empty() && !distinct_; }

  // `offer` for a row whose `width` output texts and then key parts lie at
  // fields[0, count) and, like the texts, outlive `finish`: kept without a
  // copy. Only while keepsEveryRow(). May throw std::bad_alloc.
  void keep(const FieldSlice* fields, size_t width, size_t count) {
    width_ = width;
    kept_.push_back(FieldRow{fields, count});
  }

  // Writes the kept rows in ORDER BY order (nothing to do without ORDER BY),
  // then the closing text, and flushes. Returns the writer's error.
  [[nodiscard]] Error finish(ResultWriter& writer);

 private:
  std::vector<SortKey> sort_keys_;
  bool distinct_;
  DistinctRowSet distinct_rows_;
  UnsortedEmission emission_;
  bool stop_ = false;
  size_t width_ = 0;  // output texts per kept row
  ArenaAllocator store_;
  std::vector<FieldRow> kept_;
};

}  // namespace tavix
