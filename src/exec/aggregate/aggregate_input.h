// The input of the aggregating executors (whole-table and grouped): the
// file, its size at open, its header row and the column map.
//
// The input is a feed of records (exec/parallel/record_feed.h), whose header
// text is read as a file's header and which hands the records itself; or an
// opened `InputFile` (the FROM file, or the standard-input spool), read from
// offset 0 and never closed here. Owned by the executor's thread; once
// opened, worker threads may read the file (by positioned reads), the header
// and the map without locks.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "engine/expr/column_binding.h"
#include "sql/parsed_query.h"

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/csv/csv_input.h"
#include "exec/executor.h"
#include "exec/plan/execution_plan.h"
#include "exec/parallel/record_feed.h"
#include "platform/platform.h"
#include "sql/parsed_query.h"

namespace tavix {

struct AggregateInput {
  platform::File handle;  // the file read; none for a fed input
  // The size at open, the header and the column map, whose trimmed, lower-cased
  // names (`csv.map.loweredNameSlices()`) are the names WHERE conditions are
  // checked against and evaluated over.
  // Of a fed input: no file, `size` the feed's input bytes, the
  // header and the map read from its header text.
  CsvInput csv;
  RecordFeed* feed = nullptr;  // the records' producer; null when the file is read

  // How the names of `query` find the record's columns: the feed's binder,
  // else one over the header's map (the table's alias dropped). Made once.
  ExprBinder* binder(const ParsedQuery& query);
  // The label of each column of the record: the feed's, else the header's
  // names trimmed, case kept.
  std::span<const FieldSlice> columnLabels();

  std::unique_ptr<FileColumnBinder> file_binder;
  std::vector<FieldSlice> labels;
};

// Opens `input` over `file` by openCsvInput: the file's open error
// unchanged, EmptyFile for 0 bytes (a byte-order mark alone is a header
// without LF), the header row (NoHeader, StreamTooLong, EndOfStream,
// TooManyColumns) and the column map. `file` must outlive `input`.
[[nodiscard]] Error openAggregateInput(const InputFile& file, const QueryOptions& options,
                                       AggregateInput& input);

// What the execution plan is told of an opened input, `executor` the one
// asking: measured, its size and the bytes after its header row. Of a fed
// input: fed, and the feed's input size (the feed measures the rest itself
// when asked through RecordFeed::planFeed).
InputFacts aggregateInputFacts(const AggregateInput& input, Executor executor) noexcept;

// Opens the fed input of `feed`: its header text read by `options`' layout
// (NoHeader, TooManyColumns) and the column map. `feed` must outlive `input`.
[[nodiscard]] Error openFedInput(RecordFeed& feed, const QueryOptions& options,
                                 AggregateInput& input);

}  // namespace tavix
