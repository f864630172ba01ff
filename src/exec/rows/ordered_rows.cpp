/*
 * Collects ORDER BY rows in one of two ways, chosen at init. One is a top-N heap whose slots own
 * each held row's key texts and rendered text. The other is one growing buffer of key texts and
 * rendered rows, sorted at the end. Calls go init, then add once per row, then sortAndEmit.
 * sortAndEmit turns the held rows into SortKeyRecords and writes the window through
 * emitSortedRows.
 */
#include "exec/rows/ordered_rows.h"

#include <optional>
#include <utility>

#include "exec/rows/distinct_rows.h"

namespace tavix {

Error emitSortedRows(ResultWriter& writer, std::span<const SortKeyRecord> records,
                     WindowRange window, bool distinct) {
  DistinctRowSet emitted;
  for (uint64_t i = window.start; i < window.end; ++i) {
    const FieldSlice row = records[i].row_text;
    // Duplicates are judged by rendered text, so rows that differ only in values not shown count
    // as the same row.
    if (distinct) {
      bool fresh = false;
      TAVIX_TRY(emitted.insertText(row, fresh));
      if (!fresh) continue;
    }
    TAVIX_TRY(emitRenderedRow(writer, row));
  }
  return Error::ok;
}

Error OrderedRows::init(const QueryOptions& options, std::span<const FieldSlice> labels,
                        std::vector<SortKeySource> keys, RowWindow window) {
  keys_ = std::move(keys);
  shown_ = labels.size();
  // The first key is compared on its own; keys_[1..] are the further keys.
  more_count_ = keys_.size() - 1;
  more_descending_.reset(new bool[more_count_ + 1]);
  for (size_t i = 0; i < more_count_; ++i) more_descending_[i] = keys_[i + 1].descending;
  order_ = RecordOrder{keys_[0].descending,
                       std::span<const bool>(more_descending_.get(), more_count_)};
  window_ = window;

  form_ = RowForm{};
  form_.format = normalizedFormat(options.output_format);
  form_.delimiter = options.delimiter;
  // Every value is a JSON string here, numbers included: the row is
  // rendered before its place in the output is known and stays as it is.
  form_.json_values = JsonValues::strings;
  if (form_.format != OutputFormat::csv) {
    // The keys' texts first (the buffer may move while it grows), then
    // their views.
    std::vector<uint64_t> key_ends;
    key_ends.reserve(labels.size());
    for (const FieldSlice label : labels) {
      TAVIX_TRY(appendJsonKey(key_text_, label));
      key_ends.push_back(key_text_.len);
    }
    json_keys_.reserve(labels.size());
    uint64_t from = 0;
    for (const uint64_t end : key_ends) {
      json_keys_.push_back(key_text_.slice(from, end - from));
      from = end;
    }
    form_.json_keys = json_keys_;
  }

  const std::optional<uint64_t> reach = window_.reach();
  // The heap is used only when the plan keeps top rows for this reach. The heap's capacity is then
  // the reach.
  top_n_ = planArrivingRows(reach) == RowKeeping::top_rows;
  trace_ = options.trace;
  if (top_n_) notePath(trace_, PathStep::rows_top_rows);
  // Only a window without a reach, meaning no LIMIT, is counted against the answer bound.
  bounded_ = !reach.has_value();
  over_bound_ = false;
  answer_limit_ = options.max_answer_bytes;
  gathered_bytes_ = 0;
  longest_row_ = 0;
  if (top_n_) {
    // One text buffer and more_count_ further values per heap slot. They are reused whenever a
    // slot is replaced.
    TAVIX_TRY(heap_.init(*reach, order_));
    slot_text_.resize(static_cast<size_t>(*reach));
    slot_more_.resize(static_cast<size_t>(*reach) * more_count_);
    candidate_more_.resize(more_count_);
    return Error::ok;
  }
  return reserveTextBuffer(text_, kSortTextInitialBytes);
}

Error OrderedRows::add(std::span<const FieldSlice> values, const FieldSlice* fields,
                       size_t field_count) {
  // Rows past the bound are still accepted and dropped, so the executor keeps reading its input.
  if (over_bound_) return Error::ok;
  return top_n_ ? addToHeap(values, fields, field_count) : addGathered(values, fields, field_count);
}

Error OrderedRows::addToHeap(std::span<const FieldSlice> values, const FieldSlice* fields,
                             size_t field_count) {
  const FieldSlice first = sortKeyValue(keys_[0], values.data(), fields, field_count);
  const double number = readSortNumber(first);
  // Once the heap is full nearly every row loses on its first key alone.
  if (!heap_.wouldAdmit(number, first)) return Error::ok;
  for (size_t i = 0; i < more_count_; ++i) {
    candidate_more_[i] = makeOrderValue(sortKeyValue(keys_[i + 1], values.data(), fields, field_count));
  }
  // key_text still views the caller's value here and is used only for the admission test. It is
  // replaced by the slot's copy below.
  SortKeyRecord record{makeOrderKey(number, first), number, first, {}, candidate_more_.data()};
  if (!heap_.wouldAdmit(record)) return Error::ok;

  // The slot's texts belong to the record this one replaces, which the heap
  // no longer compares: they are overwritten in place (capacity kept).
  const size_t slot = static_cast<size_t>(heap_.nextSlot());
  TextBuffer& text = slot_text_[slot];
  text.clear();
  // Slot layout is the first key, each further key, then the rendered row. For keys "10" and "ab"
  // and row "x,y", the text is "10abx,y": key_text is (0, 2), more[0] is (2, 2) and the row is (4,
  // 3). Views are taken only after every append.
  TAVIX_TRY(appendToTextBuffer(text, first));
  for (size_t i = 0; i < more_count_; ++i) TAVIX_TRY(appendToTextBuffer(text, candidate_more_[i].text));
  const uint64_t row_start = text.len;
  TAVIX_TRY(appendRenderedRow(text, form_, values.first(shown_)));
  uint64_t at = 0;
  record.key_text = text.slice(at, first.size());
  at += first.size();
  // Without further keys there is no per-slot range, so more_keys is null.
  OrderValue* more = more_count_ == 0 ? nullptr : slot_more_.data() + slot * more_count_;
  for (size_t i = 0; i < more_count_; ++i) {
    const size_t n = candidate_more_[i].text.size();
    more[i] = OrderValue{candidate_more_[i].number, text.slice(at, n)};
    at += n;
  }
  record.more_keys = more;
  record.row_text = text.slice(row_start, text.len - row_start);
  heap_.admit(record);
  return Error::ok;
}

Error OrderedRows::addGathered(std::span<const FieldSlice> values, const FieldSlice* fields,
                               size_t field_count) {
  const FieldSlice first = sortKeyValue(keys_[0], values.data(), fields, field_count);
  PendingSortEntry entry;
  entry.number = readSortNumber(first);
  // Positions rather than views are stored, because text_ may move as it grows.
  entry.key_text = TextSpan{text_.len, first.size()};
  TAVIX_TRY(appendToTextBuffer(text_, first));
  for (size_t i = 0; i < more_count_; ++i) {
    const FieldSlice value = sortKeyValue(keys_[i + 1], values.data(), fields, field_count);
    // more_entries_ holds more_count_ values per row in row order, so row i's further keys start
    // at i * more_count_.
    more_entries_.push_back(PendingKey{readSortNumber(value), TextSpan{text_.len, value.size()}});
    TAVIX_TRY(appendToTextBuffer(text_, value));
  }
  entry.row_text.position = text_.len;
  TAVIX_TRY(appendRenderedRow(text_, form_, values.first(shown_)));
  entry.row_text.length = text_.len - entry.row_text.position;
  entries_.push_back(entry);
  // The added 1 counts the row's line end.
  if (bounded_) countGathered(entry.row_text.length + 1);
  return Error::ok;
}

void OrderedRows::countGathered(uint64_t row_bytes) {
  gathered_bytes_ += row_bytes;
  if (row_bytes > longest_row_) longest_row_ = row_bytes;
  if (sureAnswerBytes(gathered_bytes_, longest_row_, window_.offset()) <= answer_limit_) return;
  over_bound_ = true;
  freeTextBuffer(text_);
  // Swapping with empty vectors releases their capacity; clear would keep it.
  std::vector<PendingSortEntry>().swap(entries_);
  std::vector<PendingKey>().swap(more_entries_);
}

Error OrderedRows::sortAndEmit(bool distinct, ResultWriter& writer) {
  // Once the rows passed the bound nothing is held, so no answer can be written.
  if (over_bound_) return Error::FileTooBig;
  std::vector<SortKeyRecord> records;
  std::vector<OrderValue> more;  // the records' further key values
  uint64_t kept = 0;
  if (top_n_) {
    records.resize(static_cast<size_t>(heap_.size()));
    kept = heap_.takeSorted(records.data());
  } else {
    // The buffer no longer grows: offsets become views.
    more.resize(more_entries_.size());
    for (size_t i = 0; i < more.size(); ++i) {
      const PendingKey& key = more_entries_[i];
      // An empty key text gives an empty slice without touching the buffer.
      more[i] = OrderValue{key.number, key.text.length == 0 ? FieldSlice()
                                                            : text_.slice(key.text.position, key.text.length)};
    }
    records.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      records[i] = sortKeyRecordFromPending(entries_[i], text_.data);
      if (more_count_ != 0) records[i].more_keys = more.data() + i * more_count_;
    }
    // kept receives how many sorted records the window can use, given the reach.
    TAVIX_TRY(sortKeyRecords(records.data(), records.size(), order_, window_.reach(), kept, trace_));
  }
  // window_.over(kept) picks the OFFSET and LIMIT range within those kept records.
  return emitSortedRows(writer, records, window_.over(kept), distinct);
}

}  // namespace tavix
