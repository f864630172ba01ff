// The rows of an ORDER BY, gathered as they are kept and written sorted at
// the end, the window of OFFSET and LIMIT only. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/output/result_writer.h"
#include "engine/output/text_buffer.h"
#include "exec/executor.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/row_window.h"
#include "exec/sort/row_sorter.h"

namespace tavix {

// Initial capacity of the sort text buffer. Sorted queries without a small
// window keep every kept row until the end; starting at 16 MiB spares the
// first two dozen doublings of a buffer that is going to be large anyway.
inline constexpr uint64_t kSortTextInitialBytes = uint64_t{16} << 20;

// Writes records[window.start, window.end) as rendered rows. With
// `distinct`, a row text already written is skipped (it still takes its
// place in the window). Returns the writer's error or OutOfMemory.
[[nodiscard]] Error emitSortedRows(ResultWriter& writer, std::span<const SortKeyRecord> records,
                                   WindowRange window, bool distinct);

// The rows of an ORDER BY with any number of keys, sorted by every key with
// ties in input order, and the window of OFFSET and LIMIT written at the
// end. Each kept row's key values are read once (numbers by the number
// rule) and the row is rendered as it will be emitted (`appendRenderedRow`,
// every JSON value a string). When the plan keeps LIMIT + OFFSET in a heap
// (`planArrivingRows`, noted as rows.top_rows) only the best rows are held, in a `TopNHeap` whose slots own each held
// row's texts, so memory follows the window and not the input; otherwise
// every row is gathered into one text buffer and sorted at the end by
// `sortKeyRecords` (radix sort on a numeric first key). Used by one thread.
//
// Without a LIMIT every gathered row but the OFFSET is written: once the
// rows gathered are sure to pass the options' `max_answer_bytes`
// (`sureAnswerBytes` of each rendered row and its line end) they are let go
// and no row is held any more; the executor still offers the rest of its
// rows, so that a failing record fails the statement whatever the bound,
// and `sortAndEmit` then fails with FileTooBig.
class OrderedRows {
 public:
  // Prepares for rows of these labels (which must outlive this object) in
  // the options' format, sorted by `keys` (at least one), for the window of
  // a statement's OFFSET and LIMIT (nothing taken from it yet). Returns
  // OutOfMemory.
  [[nodiscard]] Error init(const QueryOptions& options, std::span<const FieldSlice> labels,
                           std::vector<SortKeySource> keys, RowWindow window);

  // Takes one kept row: `values` are its output values (one per label, then
  // any values only keys read), `fields` the record that keys not among the
  // output read; once the rows have passed the bound, takes nothing.
  // Returns OutOfMemory.
  [[nodiscard]] Error add(std::span<const FieldSlice> values, const FieldSlice* fields,
                          size_t field_count);

  // Sorts the rows and writes the window, skipping repeated rows with
  // `distinct` (see emitSortedRows). Returns FileTooBig when the rows
  // passed the bound, OutOfMemory or the writer's error.
  [[nodiscard]] Error sortAndEmit(bool distinct, ResultWriter& writer);

  // Whether the rows gathered have passed the bound (nothing is held).
  bool overBound() const noexcept { return over_bound_; }

 private:
  // A further key's value of a gathered row: its number and its text in
  // the gathering buffer.
  struct PendingKey {
    double number = 0;
    TextSpan text;
  };

  [[nodiscard]] Error addToHeap(std::span<const FieldSlice> values, const FieldSlice* fields,
                                size_t field_count);
  [[nodiscard]] Error addGathered(std::span<const FieldSlice> values, const FieldSlice* fields,
                                  size_t field_count);
  // Counts a gathered row of `row_bytes` rendered bytes against the bound,
  // and lets every gathered row go once they pass it.
  void countGathered(uint64_t row_bytes);

  std::vector<SortKeySource> keys_;
  std::unique_ptr<bool[]> more_descending_;  // keys_[1..] directions
  RecordOrder order_;
  size_t more_count_ = 0;
  RowWindow window_;
  RowForm form_;
  size_t shown_ = 0;  // the values a row writes: one per label
  TextBuffer key_text_;                // the JSON member keys back to back
  std::vector<FieldSlice> json_keys_;  // one key per column, views into key_text_

  // Every row gathered: key texts and rendered rows in `text_`.
  TextBuffer text_;
  std::vector<PendingSortEntry> entries_;
  std::vector<PendingKey> more_entries_;  // more_count_ per row
  // Without a LIMIT: the rows gathered so far, each rendered row and its line
  // end, counted against `answer_limit_`; `over_bound_` once they passed it.
  bool bounded_ = false;
  bool over_bound_ = false;
  uint64_t answer_limit_ = kMaxResultBytes;
  uint64_t gathered_bytes_ = 0;
  uint64_t longest_row_ = 0;

  // The best rows only: slot i of the heap owns slot_text_[i] (its key texts
  // and rendered row) and slot_more_[i * more_count_, ...).
  bool top_n_ = false;
  TopNHeap heap_;
  std::vector<TextBuffer> slot_text_;
  std::vector<OrderValue> slot_more_;
  std::vector<OrderValue> candidate_more_;
  PathTrace* trace_ = nullptr;  // the query's, for the sort's path
};

}  // namespace tavix
