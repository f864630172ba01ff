/*
 * Keeps the rows a grouping's answer needs for its order. GroupTopRows holds the k groups that
 * rank first by their sort-key texts in a heap, and can take in another holder's rows. GroupedRows
 * drops repeated rows under DISTINCT and writes rows at once when there is no order. Otherwise it
 * copies each row with its key parts and sorts them at finish, writing only the rows inside the
 * window.
 */
#include "exec/group/grouped_rows.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "exec/group/group_order.h"
#include "exec/rows/order_keys.h"
#include "exec/sort/row_sorter.h"

namespace tavix {

GroupTopRows::GroupTopRows(std::span<const SortKey> keys, size_t k)
    : keys_(keys.begin(), keys.end()), k_(k), key_texts_(keys.size()), kinds_(keys.size(), 0) {
  heap_.reserve(k);
}

bool GroupTopRows::ranksBefore(const Entry& a, const Entry& b) const noexcept {
  for (size_t i = 0; i < keys_.size(); ++i) {
    const int c = compareOrderValuesThreeWay(a.at(i), b.at(i));
    if (c != 0) return ordersBefore(c, keys_[i].descending);
  }
  // Ties on every sort key fall to the groups' key order, so two groups with different keys always
  // rank apart.
  return groupKeyLess(groupKeyPrefix(a.key), a.key, groupKeyPrefix(b.key), b.key);
}

void GroupTopRows::fill(Entry& entry, std::span<const FieldSlice> texts, FieldSlice key,
                        void* group) const {
  entry.texts.clear();
  for (const FieldSlice t : texts) entry.texts.append(t);
  entry.values.resize(texts.size());
  // Each value marks its text within entry.texts: texts "ab" and "c" give offsets 0 and 2, with
  // lengths 2 and 1.
  size_t at = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    entry.values[i] = Value{readSortNumber(texts[i]), at, texts[i].size()};
    at += texts[i].size();
  }
  entry.key = key;
  entry.group = group;
}

void GroupTopRows::offerEntry(std::span<const FieldSlice> texts, FieldSlice key, void* group) {
  const auto worse = [this](const Entry& a, const Entry& b) { return ranksBefore(a, b); };
  fill(scratch_, texts, key, group);
  for (size_t i = 0; i < keys_.size(); ++i) {
    // Bit 1 marks a key text read as a number, and bit 2 one that gave NaN; a key that has seen
    // both holds 3 and sets mixed_.
    kinds_[i] |= std::isnan(scratch_.values[i].number) ? 2 : 1;
    mixed_ = mixed_ || kinds_[i] == 3;
  }
  // With k of 0 the kinds are still counted, but no row is kept.
  if (k_ == 0) return;
  // Since the heap orders by ranksBefore, its front is the kept row that ranks last.
  if (heap_.size() < k_) {
    heap_.push_back(std::move(scratch_));
    std::push_heap(heap_.begin(), heap_.end(), worse);
    scratch_ = Entry{};
    return;
  }
  // A row that does not rank before the last kept row stays out: with k 3 holding ranks 1, 2 and
  // 5, a row of rank 6 is dropped, while one of rank 4 replaces rank 5.
  if (!ranksBefore(scratch_, heap_.front())) return;
  // The worst kept row leaves; its entry's buffers serve the next offer.
  std::pop_heap(heap_.begin(), heap_.end(), worse);
  std::swap(heap_.back(), scratch_);
  std::push_heap(heap_.begin(), heap_.end(), worse);
}

void GroupTopRows::offer(std::span<const FieldSlice> row, std::span<const FieldSlice> key_parts,
                         FieldSlice key, void* group) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    const uint64_t c = keys_[i].column;
    // Columns past the row's width name key parts: with a 3-field row, column 4 reads
    // key_parts[1], and a column past both reads as empty text.
    key_texts_[i] = c < row.size() ? row[c]
                    : c - row.size() < key_parts.size() ? key_parts[c - row.size()]
                                                        : FieldSlice{};
  }
  offerEntry(key_texts_, key, group);
}

void GroupTopRows::takeFrom(const GroupTopRows& other) {
  for (size_t i = 0; i < kinds_.size(); ++i) {
    kinds_[i] |= other.kinds_[i];
    mixed_ = mixed_ || kinds_[i] == 3;
  }
  for (const Entry& e : other.heap_) {
    // The other holder's texts are copied into this holder's entries by fill.
    for (size_t i = 0; i < keys_.size(); ++i) key_texts_[i] = e.at(i).text;
    offerEntry(key_texts_, e.key, e.group);
  }
}

std::vector<void*> GroupTopRows::ordered() const {
  std::vector<const Entry*> entries;
  entries.reserve(heap_.size());
  for (const Entry& e : heap_) entries.push_back(&e);
  // Sorting pointers leaves the heap untouched; the groups come out first-ranked first.
  std::sort(entries.begin(), entries.end(),
            [this](const Entry* a, const Entry* b) { return ranksBefore(*a, *b); });
  std::vector<void*> out;
  out.reserve(entries.size());
  for (const Entry* e : entries) out.push_back(e->group);
  return out;
}

GroupedRows::GroupedRows(const ParsedQuery& query, std::vector<SortKey> sort_keys) noexcept
    : sort_keys_(std::move(sort_keys)),
      distinct_(query.distinct),
      emission_(query, true),
      stop_(emission_.window.full()) {}

Error GroupedRows::offer(ResultWriter& writer, std::span<const FieldSlice> row,
                         std::span<const FieldSlice> key_parts) {
  if (stop_) return Error::ok;
  if (distinct_) {
    bool fresh = false;
    // A row already seen is dropped before it reaches the window or the kept rows.
    TAVIX_TRY(distinct_rows_.insertRow(row, fresh));
    if (!fresh) return Error::ok;
  }
  if (sort_keys_.empty()) return emitUnsortedRow(writer, emission_, row, stop_);

  // finish writes only width_ fields per row, leaving out the key parts appended after them.
  width_ = row.size();
  const size_t count = row.size() + key_parts.size();
  FieldSlice* fields =
      static_cast<FieldSlice*>(store_.alloc(count * sizeof(FieldSlice), alignof(FieldSlice)));
  if (fields == nullptr) return Error::OutOfMemory;
  const Allocator texts = store_.allocator();
  for (size_t i = 0; i < count; ++i) {
    const FieldSlice text = i < row.size() ? row[i] : key_parts[i - row.size()];
    // Each text is copied into store_, so a kept row does not point into the caller's buffers.
    if (!texts.copyText(text, fields[i])) return Error::OutOfMemory;
  }
  kept_.push_back(FieldRow{fields, count});
  return Error::ok;
}

Error GroupedRows::finish(ResultWriter& writer) {
  if (!sort_keys_.empty()) {
    const WindowRange window = emission_.window.over(kept_.size());
    // Only the places up to the window's end are put in order, since rows past it are never
    // written.
    sortRowsByOrderKeys(kept_.data(), kept_.size(), sort_keys_.data(), sort_keys_.size(),
                        static_cast<size_t>(window.end));
    for (uint64_t i = window.start; i < window.end; ++i)
      TAVIX_TRY(writeResultRow(writer, std::span<const FieldSlice>(kept_[i].fields, width_)));
  }
  // Both the sorted and the unsorted path end the output here.
  return finishRowOutput(writer);
}

}  // namespace tavix
