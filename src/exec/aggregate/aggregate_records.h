// How the aggregating executors (whole-table and grouped) read the records of
// an input file and test their WHERE: one rule for both, on one thread or
// on workers.
//
// Records: a quote-aware record end, one trailing CR dropped, empty records
// skipped, at most 256 fields (the first 256 of a longer record, without an
// error), two quotes in a row inside a field read as one (a copy that cannot
// be had fails the query with OutOfMemory). Only the leading fields that
// something reads are cut: `aggregateFieldSpan` tells how many. When the
// statement reads a column past the 256th (an aggregate's, a key's, the
// WHERE's), a record of more than 256 fields fails the query with
// TooManyColumns, as it does in the scans: its value there would be cut
// away and read as empty.
//
// WHERE: the `RowFilter` of every executor (engine/expr/row_filter.h), over
// the leading fields cut, a field missing from a short record reading as the
// empty text.
//
// Records come from the whole body (one thread) or from one worker's range,
// read by positioned reads either way; a byte run in memory can be walked
// the same way (`forEachAggregateRecord`). Everything here runs on the
// thread that owns the walk; the filter and the aggregates are only read.
#pragma once

#include <cstddef>
#include <utility>
#include <cstdint>
#include <span>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/chunk_reader.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/field_access.h"
#include "engine/expr/row_filter.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/parallel/chunk_workers.h"
#include "platform/platform.h"
#include "sql/parsed_query.h"

namespace tavix {

// The number of leading fields the aggregates read: one past the highest
// argument column, condition column and operand column of `specs` (0 when
// they read none). It may pass kMaxRecordFields.
size_t specFieldSpan(std::span<const AggregateSpec> specs) noexcept;

// The number of leading fields the aggregates and the query's WHERE read. Past
// kMaxRecordFields, a record is still cut to kMaxRecordFields fields, and
// one that is longer fails with TooManyColumns (AggregateRecordCut).
size_t aggregateFieldSpan(const RowFilter& filter, std::span<const AggregateSpec> specs);

// The fields of the record being read, valid during one call of the
// record callback.
struct AggregateRecord {
  const FieldSlice* fields;
  size_t count;
};

// Calls `on_record(const AggregateRecord&) -> Error` for every record of
// [start, end) of `data` in memory that passes `filter`, in order, its
// first `span` fields cut (fewer for a shorter record). Returns the first
// error of the cut (OutOfMemory; TooManyColumns for a record of more than
// kMaxRecordFields fields when `span` is past them), of the filter
// (StrictModeNonNumericValue) or of `on_record`. `ran_over` is set when the last record runs up to `end`
// without an LF.
template <typename OnRecord>
[[nodiscard]] Error forEachAggregateRecord(const char* data, uint64_t start, uint64_t end,
                                           char delimiter, size_t span, const RowFilter& filter,
                                           bool& ran_over, OnRecord&& on_record);

// The reading of one record line by that rule, for loops that find their
// lines elsewhere (a worker reading its range by positioned reads). Belongs
// to one thread; 4 KiB of slots, so keep it off small stacks.
class AggregateRecordCut {
 public:
  AggregateRecordCut(char delimiter, size_t span, const RowFilter& filter) noexcept
      : filter_(filter),
        span_(span),
        cut_(span < kMaxRecordFields ? span : kMaxRecordFields),
        field_limit_(wideRecordsFor(span) == WideRecords::refuse ? kMaxRecordFields
                                                                  : kAllFields),
        delimiter_(delimiter),
        every_record_(filter.passesEveryRecord()) {}

  // Cuts `line` (no LF, no trailing CR; `quote_free` when the caller knows
  // it holds no double quote) and sets `pass` to whether it passes the
  // filter; the record's fields are then in `record()` until the next call.
  // Returns OutOfMemory, StrictModeNonNumericValue, or TooManyColumns for a
  // record of more than kMaxRecordFields fields when the span is past them.
  [[nodiscard]] Error read(FieldSlice line, bool quote_free, bool& pass) noexcept {
    if (quote_free) {
      // The common record, cut here as `cutRecordFields` would cut it: at
      // delimiters only, as far as asked; fields past the limit ignored, or
      // refused when something reads past it.
      if (cut_ == 0) {
        count_ = 0;
      } else {
        const LeadingFields r =
            splitLeadingFields(line.data(), line.size(), fields_, cut_, field_limit_, delimiter_);
        TAVIX_TRY(r.error);
        count_ = r.count;
      }
    } else {
      scratch_.reset();
      TAVIX_TRY(cutRecordFields(line, false, span_, delimiter_, fields_, count_, scratch_));
    }
    if (every_record_) {
      pass = true;
      return Error::ok;
    }
    return filter_.test(fields_, count_, pass);
  }

  AggregateRecord record() const noexcept { return AggregateRecord{fields_, count_}; }

 private:
  const RowFilter& filter_;
  size_t span_;         // the leading fields something reads, possibly past the limit
  size_t cut_;          // the fields cut: the span, at most kMaxRecordFields
  size_t field_limit_;  // kMaxRecordFields when the span is past it, else no limit
  char delimiter_;
  bool every_record_;  // no WHERE
  size_t count_ = 0;
  ArenaAllocator scratch_;
  FieldSlice fields_[kMaxRecordFields];
};

template <typename OnRecord>
[[nodiscard]] Error forEachAggregateRecord(const char* data, uint64_t start, uint64_t end,
                                           char delimiter, size_t span, const RowFilter& filter,
                                           bool& ran_over, OnRecord&& on_record) {
  AggregateRecordCut cut(delimiter, span, filter);
  return forEachLineInMemory(data, start, end, delimiter, ran_over,
                           [&](FieldSlice line, bool quote_free, bool&) -> Error {
                             bool pass = false;
                             TAVIX_TRY(cut.read(line, quote_free, pass));
                             return pass ? on_record(cut.record()) : Error::ok;
                           });
}

// The same walk over one worker's range, read from `file` by positioned
// reads (`forEachChunkLine`): the range reader of the parallel aggregating
// scans. Runs on the worker's thread (16 MiB of stack) and touches only
// `worker`, its own buffers and what `on_record` touches; the worker's
// status tells how its range ended (a last record past the range's end, a
// stop request). The first form reads through `reader`, which a thread
// reading several ranges keeps from one to the next (its buffer is taken
// once, not once per range).
template <typename OnRecord>
[[nodiscard]] Error forEachRangeAggregateRecord(ChunkLineReader& reader, platform::File file,
                                                char delimiter, size_t span,
                                                const RowFilter& filter, ChunkWorkerBase& worker,
                                                OnRecord&& on_record) {
  AggregateRecordCut cut(delimiter, span, filter);
  return forEachChunkLine(reader, file, delimiter, worker,
                          [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
                            bool pass = false;
                            TAVIX_TRY(cut.read(line, quote_free, pass));
                            return pass ? on_record(cut.record()) : Error::ok;
                          });
}

template <typename OnRecord>
[[nodiscard]] Error forEachRangeAggregateRecord(platform::File file, char delimiter, size_t span,
                                                const RowFilter& filter, ChunkWorkerBase& worker,
                                                OnRecord&& on_record) {
  ChunkLineReader reader;
  return forEachRangeAggregateRecord(reader, file, delimiter, span, filter, worker,
                                     std::forward<OnRecord>(on_record));
}

// The walk over every record of the body of a file `input` on the calling
// thread, read by positioned reads as a worker reads its range, whatever
// the size: up to the size at open, EndOfStream when the file has shrunk.
template <typename OnRecord>
[[nodiscard]] Error forEachInputAggregateRecord(const AggregateInput& input, char delimiter,
                                                size_t span, const RowFilter& filter,
                                                OnRecord&& on_record) {
  ParallelPass pass;
  ChunkWorkerBase whole;
  whole.range = ScanRange{input.csv.header.data_start, input.csv.size};
  whole.pass = &pass;
  return forEachRangeAggregateRecord(input.handle, delimiter, span, filter, whole,
                                     std::forward<OnRecord>(on_record));
}

}  // namespace tavix
