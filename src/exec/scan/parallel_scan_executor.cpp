// runParallelScanQuery: any select list over one large file, scanned by
// worker threads over record-aligned ranges of the file, each read by
// positioned reads. This file holds the shared frame and the ORDER BY path;
// the unsorted path is in parallel_unsorted_path.cpp.
//
// Ranges are first cut at the line end after each nominal offset, which
// reads only the bytes around each cut; `runChunkWorkers` checks from the workers'
// outcomes that every cut fell on a record start and otherwise cuts exactly
// and runs the workers again, before anything is written.
//
// ORDER BY path (any number of keys, each an output column, a computed item
// or any header column): each worker reads its range by positioned reads,
// tests WHERE on its records and keeps, per matching record, its key values
// (read once) and its row, in the worker's own memory: only its best
// LIMIT + OFFSET in a `TopNHeap` when the plan keeps the window in heaps,
// each held row's key texts and raw line in the heap slot's own text (so
// memory follows the window), or else every row, rendered into the worker's
// text, its first key viewing the same bytes there. After joining, the
// executor orders the workers' rows as the plan says (`planSortedMerge`,
// noted in the path trace): the heaps' records appended in range order, so
// the merged array is in input order and the sort breaks ties by input
// position, their kept lines split again, projected and written in the
// sorted-row form (every JSON value a string); or the workers' sorted runs
// merged; or every gathered row sorted at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "common/page_array.h"
#include "engine/csv/chunk_reader.h"
#include "engine/csv/field_access.h"
#include "engine/output/result_writer.h"
#include "engine/output/text_buffer.h"
#include "exec/rows/distinct_rows.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/row_window.h"
#include "exec/rows/run_merge.h"
#include "exec/scan/large_file_scan.h"
#include "exec/scan/parallel_scan_paths.h"
#include "exec/scan/scan_executors.h"
#include "exec/sort/row_sorter.h"
#include "exec/sort/stable_sort.h"
#include "platform/platform.h"

namespace tavix {

Error runParallelScanQuery(const ParsedQuery& query, const InputFile& input,
                             const ResultFile& result, const QueryOptions& options) {
  LargeFileScan scan;
  TAVIX_TRY(openLargeFileScan(query, input, result, options, scan));

  ParallelScanFrame frame;
  frame.query = &query;
  frame.options = &options;
  frame.input = &input;
  frame.result = &result;
  frame.data_start = scan.input.header.data_start;
  frame.size = scan.input.size;
  frame.map = &scan.input.map;
  frame.columns = &scan.columns;
  frame.filter = &scan.filter;
  frame.wide_records = scan.wide_records;
  frame.writer = &scan.writer;
  // Cutting exactly reads the quote state of the whole file first; cuts at
  // line ends are nearly always the same and cost little, and the workers
  // tell when they were not.
  const size_t workers = planOpenedScan(Executor::parallel_scan, frame.size, frame.data_start,
                                        threadsAllowed(options.thread_count))
                             .workers;
  TAVIX_TRY(frame.plan.init(input.handle, scan.input.size, scan.input.header.data_start, workers,
                            options.delimiter));
  frame.plan.setAnswerLimit(options.max_answer_bytes);
  if (query.hasOrderBy()) return runParallelSortedPath(frame);
  return runParallelUnsortedPath(frame);
}

namespace {

// Where a worker reads one ORDER BY key's value.
struct SortKeyRead {
  uint64_t index = 0;       // source column, or output position
  bool from_value = false;  // the value of an output expression at `index`
};

// What every sort worker reads.
struct SortPathPlan {
  std::vector<SortKeyRead> keys;  // in ORDER BY order, at least one
  std::unique_ptr<bool[]> more_descending;
  RecordOrder order;
  size_t more_count = 0;
  // What the plan knew before the workers started.
  SortedScanFacts facts;
  // LIMIT + OFFSET is small: each worker keeps its best rows in a heap.
  bool use_heap = false;
  uint64_t window = 0;        // LIMIT + OFFSET with use_heap
  // No LIMIT: every kept record but the OFFSET is in the answer, so the
  // workers count their rendered rows against `budget` (or, with DISTINCT,
  // each its own rows, which alone are sure to be distinct).
  bool count_answer = false;
  AnswerBudget budget;  // reset before every pass
  bool project = false;       // workers evaluate the select list
  // DISTINCT with a key that is not among the output: duplicates may carry
  // different keys, and only the first in input order counts, so the merge
  // drops repeats in input order before sorting.
  bool distinct_before_sort = false;
  // The merge notes its path in the query's trace (not when it orders the
  // rows that one heap reads again: that pass is part of the first merge's
  // path).
  bool note_merge = true;
  size_t filter_span = 0;  // leading fields the WHERE reads
  size_t key_span = 0;     // leading fields the WHERE and the keys read
  RowForm form;            // sorted rows: every JSON value a string
};

// What a worker saw of one key's values: numbers, other texts, or both (a
// column on which the ORDER BY rule is not transitive).
enum KeyKinds : uint8_t { kSawNumber = 1, kSawText = 2 };

// One worker of the ORDER BY path.
struct SortWorkerLocal {
  TopNHeap heap;  // use_heap
  // The further key values of the heap's slot i at [i * more_count, ...).
  std::vector<OrderValue> slot_more;
  // The texts of the heap's slot i: its key texts and its raw line, written
  // over when a new row takes the slot.
  std::vector<TextBuffer> slot_text;
  std::vector<OrderValue> candidate_more;
  // Without use_heap: every kept row, rendered as it is written into
  // `rendered` (in input order, so a row's place there is its place in the
  // range), with its record viewing it; once the range is done the records
  // view their further keys and, when the keys allow it, are sorted here
  // (`sorted`). They grow by whole pages, so that workers gathering
  // millions of rows leave no freed blocks behind.
  PageArray<SortKeyRecord> entries;
  PageArray<OrderValue> entry_more;  // their further key values
  TextBuffer rendered{smallPageAllocator()};
  std::vector<uint8_t> key_kinds;  // KeyKinds per key
  bool sorted = false;
  // Without use_heap: the kept rows' key texts that their rendered rows do
  // not hold, copied out of the reader's buffer; they live until the
  // executor returns.
  ArenaAllocator kept_texts;
  // The worker's own DISTINCT rows: a record repeating an earlier record of
  // the same range can only repeat a row the executor writes anyway.
  DistinctRowSet distinct_rows;
  // The rows counted are sure to pass the answer's bound: the worker has let
  // its rows go and keeps none, but still reads its range to its end, so
  // that a failing record fails the statement whatever the bound.
  bool over_bound = false;
};

// Lets every row a worker gathered go, once the answer is sure to pass its
// bound.
void dropGatheredRows(SortWorkerLocal& local) {
  local.over_bound = true;
  local.entries.release();
  local.entry_more.release();
  freeTextBuffer(local.rendered);
}

// Points the records' rows, views into a rendered text of `old_len` bytes
// that has moved from `old_base` to `new_base`, at the same places in its new
// block, and their first keys too where they view that text.
void rebaseRenderedRows(PageArray<SortKeyRecord>& entries, uintptr_t old_base, uint64_t old_len,
                        const char* new_base) noexcept {
  for (SortKeyRecord& r : entries) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(r.row_text.data()) - old_base;
    r.row_text = FieldSlice(new_base + offset, r.row_text.size());
    const uintptr_t key = reinterpret_cast<uintptr_t>(r.key_text.data());
    if (!r.key_text.empty() && key >= old_base && key - old_base < old_len)
      r.key_text = FieldSlice(new_base + (key - old_base), r.key_text.size());
  }
}

// Where the first key of the last gathered row was found in its rendered
// row, counted from its start and from its end: rows of one statement put a
// key that is their first or last value at the same place.
struct KeyPlace {
  size_t from_start = 0;
  size_t from_end = 0;
};

// Whether `row` holds the bytes of `key` at `pos`. Keys are short: a loop
// here is cheaper than a call.
inline bool holdsAt(FieldSlice row, size_t pos, FieldSlice key) noexcept {
  if (pos > row.size() || row.size() - pos < key.size()) return false;
  const char* p = row.data() + pos;
  for (size_t i = 0; i < key.size(); ++i)
    if (p[i] != key[i]) return false;
  return true;
}

// Makes the first key of a gathered row outlive its record without a copy
// where it can: a view of the same bytes in the row's rendered text (the
// key is nearly always an output value, written there as it stands), else a
// copy in `kept`. Only the bytes matter, so any place that holds them will
// do. The place of the last row's key is tried first; only a miss searches
// the row. Returns false when the copy fails.
bool keepFirstKey(FieldSlice& key, FieldSlice row, KeyPlace& place, ArenaAllocator& kept) noexcept {
  if (key.empty()) return true;
  if (key.size() <= row.size()) {
    const size_t last = row.size() - key.size();
    size_t found = SIZE_MAX;
    if (place.from_end <= last && holdsAt(row, last - place.from_end, key)) {
      found = last - place.from_end;
    } else if (holdsAt(row, place.from_start, key)) {
      found = place.from_start;
    } else {
      for (const char* p = row.data();
           (p = static_cast<const char*>(std::memchr(p, key[0], last - static_cast<size_t>(p - row.data()) + 1))) != nullptr;
           ++p) {
        const size_t pos = static_cast<size_t>(p - row.data());
        if (holdsAt(row, pos, key)) {
          found = pos;
          break;
        }
        if (pos == last) break;
      }
    }
    if (found != SIZE_MAX) {
      place.from_start = found;
      place.from_end = last - found;
      key = FieldSlice(row.data() + found, key.size());
      return true;
    }
  }
  return keepPastRecord(key, kept);
}

FieldSlice readSortKey(const SortKeyRead& key, const FieldSlice* fields, size_t count,
                       const FieldSlice* values) noexcept {
  if (key.from_value) return values[key.index];
  return key.index < count ? fields[key.index] : FieldSlice();
}

// True when no key mixes numbers and other texts: the ORDER BY rule is then
// a strict weak order, so sorted runs merged stably give the order one sort
// of all rows gives.
bool keysAreUniform(std::span<const uint8_t> kinds) noexcept {
  for (const uint8_t k : kinds)
    if (k == (kSawNumber | kSawText)) return false;
  return true;
}

// Runs on the worker once its range is done: points the kept records at
// their further keys and, when the plan merges sorted runs given its
// range's keys (not when DISTINCT must first drop repeats in input order or
// a key mixes numbers and texts), sorts them.
Error finishSortRange(const SortPathPlan& plan, SortWorkerLocal& local) {
  if (local.over_bound) return Error::ok;
  // Rows the answer can no longer take are not sorted.
  if (plan.count_answer && plan.budget.passed()) {
    dropGatheredRows(local);
    return Error::ok;
  }
  const size_t m = plan.more_count;
  if (m != 0) {
    for (size_t i = 0; i < local.entries.size(); ++i)
      local.entries[i].more_keys = local.entry_more.data() + i * m;
  }
  SortedScanFacts own = plan.facts;
  own.keys_mixed = !keysAreUniform(local.key_kinds);
  if (planSortedMerge(own) != SortedMerge::sorted_runs) return Error::ok;
  uint64_t kept = 0;
  TAVIX_TRY(sortKeyRecords(local.entries.data(), local.entries.size(), plan.order, std::nullopt, kept));
  local.sorted = true;
  return Error::ok;
}

Error scanSortRange(const ParallelScanFrame& frame, SortPathPlan& plan,
                    ChunkWorker<SortWorkerLocal>& w) {
  const ParsedQuery& query = *frame.query;
  const OutputColumns& columns = *frame.columns;
  const char delimiter = frame.options->delimiter;
  SortWorkerLocal& local = w.local;
  const size_t m = plan.more_count;
  if (plan.use_heap) {
    TAVIX_TRY(local.heap.init(plan.window, plan.order));
    local.slot_more.resize(static_cast<size_t>(plan.window) * m);
    local.slot_text.resize(static_cast<size_t>(plan.window));
  }
  local.candidate_more.resize(m);
  local.key_kinds.assign(m + 1, 0);
  // The first key's kinds, written for every record, stay on this thread's
  // stack until the range is read: as a byte of a small allocation they
  // shared a cache line with memory another worker wrote, which took
  // `ORDER BY price DESC LIMIT 10` over 1 GiB from 0.22 s to 0.41 s.
  uint8_t first_kinds = 0;
  RecordFields record;
  std::vector<FieldSlice> values(columns.size());
  ArenaAllocator scratch;
  ArenaAllocator row_arena;
  BudgetShare budget(plan.budget);
  const uint64_t skipped = RowWindow(query).offset();
  uint64_t own_answer_bytes = 0;
  uint64_t own_longest_row = 0;
  KeyPlace key_place;

  // The range is read by positioned reads, as the unsorted path reads it;
  // the line lies in the reader's buffer until the next record. What a kept
  // record keeps is copied into the worker's memory: a heap row's key texts
  // and line into its slot's text, a gathered row's key texts into the
  // worker's arena (its row is rendered into the worker's text).
  TAVIX_TRY(forEachChunkLine(
      frame.input->handle, delimiter, w,
      [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
        record.reset(line, quote_free, delimiter, frame.wide_records);
        TAVIX_TRY(record.need(plan.filter_span, scratch));
        bool pass = false;
        TAVIX_TRY(frame.filter->test(record.fields(), record.count(), pass));
        if (!pass) return Error::ok;
        TAVIX_TRY(record.need(plan.project ? kAllFields : plan.key_span, scratch));
        const FieldSlice* fields = record.fields();
        const size_t count = record.count();
        if (plan.project)
          TAVIX_TRY(projectRow(columns, fields, count, row_arena, frame.options->max_answer_bytes,
                               values.data()));
        if (local.over_bound) return Error::ok;
        if (query.distinct) {
          bool fresh = false;
          TAVIX_TRY(local.distinct_rows.insertRow(values, fresh));
          if (!fresh) return Error::ok;
        }
        FieldSlice first = readSortKey(plan.keys[0], fields, count, values.data());
        const double number = readSortNumber(first);
        // Once the heap is full nearly every row loses on its first key
        // alone: test that first, and build and keep a record only for a
        // row the heap takes.
        first_kinds |= std::isnan(number) ? kSawText : kSawNumber;
        if (plan.use_heap && !local.heap.wouldAdmit(number, first)) return Error::ok;
        for (size_t i = 0; i < m; ++i) {
          local.candidate_more[i] =
              makeOrderValue(readSortKey(plan.keys[i + 1], fields, count, values.data()));
          local.key_kinds[i + 1] |= std::isnan(local.candidate_more[i].number) ? kSawText : kSawNumber;
        }
        SortKeyRecord sort_record{makeOrderKey(number, first), number, first, line,
                                  local.candidate_more.data()};
        if (plan.use_heap) {
          if (!local.heap.wouldAdmit(sort_record)) return Error::ok;
          // The slot's texts belong to the row this one replaces, which the
          // heap no longer compares: they are written over in place.
          const size_t slot = static_cast<size_t>(local.heap.nextSlot());
          TextBuffer& text = local.slot_text[slot];
          text.clear();
          TAVIX_TRY(appendToTextBuffer(text, first));
          for (size_t i = 0; i < m; ++i) TAVIX_TRY(appendToTextBuffer(text, local.candidate_more[i].text));
          TAVIX_TRY(appendToTextBuffer(text, line));
          uint64_t at = 0;
          sort_record.key_text = text.slice(at, first.size());
          at += first.size();
          OrderValue* more = m == 0 ? nullptr : local.slot_more.data() + slot * m;
          for (size_t i = 0; i < m; ++i) {
            const size_t n = local.candidate_more[i].text.size();
            more[i] = OrderValue{local.candidate_more[i].number, text.slice(at, n)};
            at += n;
          }
          sort_record.row_text = text.slice(at, line.size());
          sort_record.more_keys = more;
          local.heap.admit(sort_record);
          return Error::ok;
        }
        local.entry_more.resize(local.entry_more.size() + m);
        OrderValue* more = m == 0 ? nullptr : local.entry_more.data() + local.entry_more.size() - m;
        for (size_t i = 0; i < m; ++i) {
          more[i] = local.candidate_more[i];
          if (!keepPastRecord(more[i].text, local.kept_texts)) return Error::OutOfMemory;
        }
        // The entries' further keys are pointed at once the range is done
        // (their list moves while it grows); their rows follow the rendered
        // text whenever it moves.
        const uintptr_t base = reinterpret_cast<uintptr_t>(local.rendered.data);
        const uint64_t row_start = local.rendered.len;
        TAVIX_TRY(appendRenderedRow(local.rendered, plan.form,
                                    std::span<const FieldSlice>(values).first(columns.shown())));
        if (reinterpret_cast<uintptr_t>(local.rendered.data) != base && row_start != 0)
          rebaseRenderedRows(local.entries, base, row_start, local.rendered.data);
        sort_record.row_text = local.rendered.slice(row_start, local.rendered.len - row_start);
        if (!keepFirstKey(first, sort_record.row_text, key_place, local.kept_texts)) return Error::OutOfMemory;
        sort_record.key_text = first;
        sort_record.more_keys = nullptr;
        local.entries.push_back(sort_record);
        if (plan.count_answer) {
          // Each row is written as rendered here, with its line end. With
          // DISTINCT only this worker's own rows are known to be distinct
          // answer rows.
          const uint64_t row_bytes = local.rendered.len - row_start + 1;
          bool within = true;
          if (query.distinct) {
            own_answer_bytes += row_bytes;
            own_longest_row = std::max(own_longest_row, row_bytes);
            within = plan.budget.withinLimit(sureAnswerBytes(own_answer_bytes, own_longest_row, skipped));
          } else {
            within = budget.addRow(row_bytes, row_bytes);
          }
          if (!within) dropGatheredRows(local);
        }
        return Error::ok;
      }));
  local.key_kinds[0] |= first_kinds;
  return plan.use_heap ? Error::ok : finishSortRange(plan, local);
}

// Resolves every ORDER BY key to where a worker reads it: the source column
// of an output column that takes a field (or of a header column no output
// names), else the value of an output expression.
[[nodiscard]] Error planSortKeys(const ParallelScanFrame& frame, SortPathPlan& plan) {
  const OutputColumns& columns = *frame.columns;
  std::vector<SortKeySource> sources;
  TAVIX_TRY(resolveSortKeySources(*frame.query, columns, *frame.map, sources));
  plan.more_count = sources.size() - 1;
  plan.more_descending.reset(new bool[sources.size()]);
  bool all_in_output = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    const SortKeySource& source = sources[i];
    SortKeyRead read;
    if (!source.from_output) {
      read.index = source.index;
      all_in_output = false;
    } else if (columns.specs[source.index].kind == OutputColumnKind::column) {
      read.index = columns.specs[source.index].column;
    } else {
      read.index = source.index;
      read.from_value = true;
    }
    if (!read.from_value) plan.key_span = std::max<size_t>(plan.key_span, read.index + 1);
    plan.project = plan.project || read.from_value;
    plan.keys.push_back(read);
    if (i > 0) plan.more_descending[i - 1] = source.descending;
  }
  plan.order = RecordOrder{sources[0].descending,
                           std::span<const bool>(plan.more_descending.get(), plan.more_count)};
  plan.distinct_before_sort = frame.query->distinct && !all_in_output;
  return Error::ok;
}

// Writes sorted rows through the window of OFFSET and LIMIT; with DISTINCT
// whose keys are all among the output, a row written before is dropped
// before the window counts it (a repeat ties with its first copy on every
// key, so that copy comes first).
class SortedRowWriter {
 public:
  SortedRowWriter(const ParsedQuery& query, bool drop_repeats, ResultWriter& writer) noexcept
      : writer_(writer), window_(query), drop_repeats_(drop_repeats) {}

  bool full() const noexcept { return window_.full(); }

  // Writes `row` (rendered) unless it is skipped. Returns the writer's
  // error or OutOfMemory.
  [[nodiscard]] Error take(FieldSlice row) {
    if (drop_repeats_) {
      bool fresh = false;
      TAVIX_TRY(seen_.insertText(row, fresh));
      if (!fresh) return Error::ok;
    }
    if (!window_.take()) return Error::ok;
    return emitRenderedRow(writer_, row);
  }

 private:
  ResultWriter& writer_;
  RowWindow window_;
  bool drop_repeats_;
  DistinctRowSet seen_;
};

// The heap merge: the workers' best rows in range order, sorted, and the
// kept lines split again, projected and written.
[[nodiscard]] Error mergeSortHeaps(const ParallelScanFrame& frame, const SortPathPlan& plan,
                                   std::span<ChunkWorker<SortWorkerLocal>> workers) {
  const ParsedQuery& query = *frame.query;
  uint64_t n = 0;
  for (const ChunkWorker<SortWorkerLocal>& w : workers) n += w.local.heap.size();
  std::vector<SortKeyRecord> records(n);
  uint64_t filled = 0;
  for (ChunkWorker<SortWorkerLocal>& w : workers) filled += w.local.heap.takeInInputOrder(records.data() + filled);
  // With DISTINCT repeats across ranges are dropped while writing, so the
  // window is counted there.
  std::optional<uint64_t> limit;
  if (!query.distinct) limit = RowWindow(query).reach();
  // Whether this sort of at most a window per worker offers them to a heap
  // depends on the worker count, so it is not traced: merge.worker_heaps
  // names the whole merge.
  uint64_t kept = 0;
  TAVIX_TRY(sortKeyRecords(records.data(), n, plan.order, limit, kept));

  const OutputColumns& columns = *frame.columns;
  std::vector<FieldSlice> values(columns.size());
  FieldSlice fields[kMaxRecordFields];
  ArenaAllocator scratch;
  ArenaAllocator row_arena;
  TextBuffer row_text;
  SortedRowWriter out(query, query.distinct, *frame.writer);
  for (uint64_t i = 0; i < kept && !out.full(); ++i) {
    scratch.reset();
    size_t count = 0;
    TAVIX_TRY(splitRecordFields(records[i].row_text, frame.options->delimiter, fields, count,
                                scratch, frame.wide_records));
    TAVIX_TRY(projectRow(columns, fields, count, row_arena, frame.options->max_answer_bytes,
                         values.data()));
    row_text.clear();
    TAVIX_TRY(appendRenderedRow(row_text, plan.form,
                                std::span<const FieldSlice>(values).first(columns.shown())));
    TAVIX_TRY(out.take(row_text.view()));
  }
  return finishRowOutput(*frame.writer);
}

// Merges the workers' sorted runs, in range order among ties, and writes
// the window as the merge goes: the runs are in input order within a range
// and ranges are in input order, so a stable merge gives the order one
// stable sort of all rows gives.
[[nodiscard]] Error writeMergedRuns(const ParallelScanFrame& frame, const SortPathPlan& plan,
                                    std::span<ChunkWorker<SortWorkerLocal>> workers) {
  std::vector<const SortKeyRecord*> next;
  std::vector<const SortKeyRecord*> end;
  for (const ChunkWorker<SortWorkerLocal>& w : workers) {
    const PageArray<SortKeyRecord>& e = w.local.entries;
    next.push_back(e.data());
    end.push_back(e.data() + e.size());
  }
  SortedRowWriter out(*frame.query, frame.query->distinct, *frame.writer);
  // A run's rows lie all over its worker's rendered text: ask for a row a
  // few records ahead in the same run so its cache miss overlaps the work
  // on the current one.
  constexpr ptrdiff_t kPrefetchAhead = 16;
  TAVIX_TRY(mergeSortedRuns<SortKeyRecord>(
      next, end,
      [&plan](const SortKeyRecord& a, const SortKeyRecord& b) {
        return compareSortKeyRecords(a, b, plan.order);
      },
      [&out](const SortKeyRecord* at, const SortKeyRecord* run_end, bool& stop) -> Error {
        if (out.full()) {
          stop = true;
          return Error::ok;
        }
        if (run_end - at > kPrefetchAhead) __builtin_prefetch(at[kPrefetchAhead].row_text.data());
        return out.take(at->row_text);
      }));
  return finishRowOutput(*frame.writer);
}

// The merge of gathered rows when the runs cannot simply be merged: every
// record in input order (a run a worker sorted is put back in input order,
// which is the order of its rendered rows), repeats dropped first where
// DISTINCT needs it, one sort, and the window written.
[[nodiscard]] Error sortGatheredRows(const ParallelScanFrame& frame, const SortPathPlan& plan,
                                     std::span<ChunkWorker<SortWorkerLocal>> workers) {
  const ParsedQuery& query = *frame.query;
  uint64_t n = 0;
  for (const ChunkWorker<SortWorkerLocal>& w : workers) n += w.local.entries.size();
  std::vector<SortKeyRecord> records;
  records.reserve(n);
  for (ChunkWorker<SortWorkerLocal>& w : workers) {
    PageArray<SortKeyRecord>& e = w.local.entries;
    if (w.local.sorted) {
      stableSort(e.data(), e.size(), [](const SortKeyRecord& a, const SortKeyRecord& b) {
        return a.row_text.data() < b.row_text.data();
      });
    }
    records.insert(records.end(), e.begin(), e.end());
    e.release();
  }
  if (plan.distinct_before_sort) {
    DistinctRowSet seen;
    uint64_t count = 0;
    for (const SortKeyRecord& r : records) {
      bool fresh = false;
      TAVIX_TRY(seen.insertText(r.row_text, fresh));
      if (fresh) records[count++] = r;
    }
    records.resize(count);
  }
  const bool drop_repeats = query.distinct && !plan.distinct_before_sort;
  std::optional<uint64_t> limit;
  if (!drop_repeats) limit = RowWindow(query).reach();
  uint64_t kept = 0;
  TAVIX_TRY(sortKeyRecords(records.data(), records.size(), plan.order, limit, kept,
                           frame.options->trace));
  SortedRowWriter out(query, drop_repeats, *frame.writer);
  for (uint64_t i = 0; i < kept && !out.full(); ++i) TAVIX_TRY(out.take(records[i].row_text));
  return finishRowOutput(*frame.writer);
}

// The merge of the ORDER BY path, after every worker has ended, on the
// executor's thread: the plan's merge for what the workers saw. When one
// heap must read the body again, `one_heap_needed` is set and nothing is
// written, and the caller offers every row to one heap in input order.
[[nodiscard]] Error mergeSortWorkers(const ParallelScanFrame& frame, const SortPathPlan& plan,
                                     std::span<ChunkWorker<SortWorkerLocal>> workers,
                                     bool& one_heap_needed) {
  TAVIX_TRY(firstWorkerError<ChunkWorker<SortWorkerLocal>>(workers));
  for (const ChunkWorker<SortWorkerLocal>& w : workers)
    if (w.local.over_bound) return Error::FileTooBig;
  SortedScanFacts facts = plan.facts;
  facts.workers = workers.size();
  std::vector<uint8_t> kinds(plan.more_count + 1, 0);
  for (const ChunkWorker<SortWorkerLocal>& w : workers) {
    facts.runs_unsorted = facts.runs_unsorted || !w.local.sorted;
    for (size_t k = 0; k < kinds.size() && k < w.local.key_kinds.size(); ++k)
      kinds[k] |= w.local.key_kinds[k];
  }
  facts.keys_mixed = !keysAreUniform(kinds);
  PathTrace* const trace = plan.note_merge ? frame.options->trace : nullptr;
  switch (planSortedMerge(facts)) {
    case SortedMerge::worker_heaps:
      notePath(trace, PathStep::merge_worker_heaps);
      return mergeSortHeaps(frame, plan, workers);
    case SortedMerge::one_heap_again:
      notePath(trace, PathStep::merge_one_heap_again);
      one_heap_needed = true;
      return Error::ok;
    case SortedMerge::sorted_runs:
      notePath(trace, PathStep::merge_sorted_runs);
      return writeMergedRuns(frame, plan, workers);
    case SortedMerge::sort_all:
      notePath(trace, PathStep::merge_sort_all);
      return sortGatheredRows(frame, plan, workers);
  }
  return Error::Unexpected;
}

}  // namespace

Error runParallelSortedPath(ParallelScanFrame& frame) {
  const ParsedQuery& query = *frame.query;
  SortPathPlan plan;
  TAVIX_TRY(planSortKeys(frame, plan));
  const std::optional<uint64_t> window = RowWindow(query).reach();
  plan.facts.window = window;
  plan.facts.distinct_before_sort = plan.distinct_before_sort;
  plan.facts.workers = frame.plan.threads();
  plan.use_heap = planSortedMerge(plan.facts) == SortedMerge::worker_heaps;
  plan.window = plan.use_heap ? *window : 0;
  plan.count_answer = !RowWindow(query).reach().has_value();
  // Gathered rows are rendered by the workers.
  plan.project = plan.project || query.distinct || !plan.use_heap;
  plan.form = rowFormOf(*frame.writer, JsonValues::strings);
  plan.filter_span = filterFieldSpan(query, *frame.map);
  plan.key_span = std::max(plan.key_span, plan.filter_span);
  bool one_heap_needed = false;
  auto scan = [&](ChunkWorker<SortWorkerLocal>& w) { return scanSortRange(frame, plan, w); };
  auto merge = [&](std::span<ChunkWorker<SortWorkerLocal>> workers) {
    return mergeSortWorkers(frame, plan, workers, one_heap_needed);
  };
  auto begin_pass = [&]() noexcept {
    plan.budget.reset(frame.options->max_answer_bytes, RowWindow(query).offset());
    return Error::ok;
  };
  TAVIX_TRY(runChunkWorkers<SortWorkerLocal>(frame.plan, scan, merge, begin_pass));
  if (!one_heap_needed) return Error::ok;
  // A key mixes numbers and texts: the window is the one a single heap fed
  // in input order keeps, as on one processor, so the whole body is read
  // again as one range.
  ChunkPlan whole;
  TAVIX_TRY(whole.init(frame.input->handle, frame.size, frame.data_start, 1,
                       frame.options->delimiter));
  plan.note_merge = false;
  return runChunkWorkers<SortWorkerLocal>(whole, scan, merge);
}

}  // namespace tavix
