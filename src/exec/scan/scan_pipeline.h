// The steps the sequential scan executors run between reading a record and
// writing a row: the WHERE filter and the projection of a record, DISTINCT,
// and the set-up of a scan over one header record. The output columns and
// the row tail (OFFSET and LIMIT, DISTINCT rows, ORDER BY keys and ordered
// rows) live in exec/rows.
//
// An executor owns one instance of each piece it needs for the whole query
// and drives them in that order; the pieces own their memory (standard
// containers, arenas, text buffers) and release it when destroyed, so every
// exit path is clean. How records are read (buffered reader, positioned reads,
// standard input, worker threads) is the executor's own business.
//
// Threads: building happens on the executor's thread. Afterwards
// `OutputColumns` and `RowFilter` (engine/expr/row_filter.h) are read-only
// and may be shared by any number of workers at once (`filterAndProject`
// touches only its arguments and what they point to); a
// `SequentialScanSetup` belongs to one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/field_access.h"
#include "engine/expr/row_filter.h"
#include "engine/output/result_writer.h"
#include "exec/executor.h"
#include "exec/rows/output_columns.h"
#include "sql/parsed_query.h"

namespace tavix {

// How a scan of `query` reads a record of more than kMaxRecordFields fields
// (csv_records.h), by the columns the statement reads: the output columns
// (every header column for SELECT *), the WHERE's, and an ORDER BY key's
// that names a header column beyond the output. Keys that do not resolve
// read nothing here; the executor refuses them on its own.
[[nodiscard]] WideRecords scanWideRecords(const ParsedQuery& query, const ColumnIndexMap& map,
                                          const OutputColumns& columns);

// Tests the WHERE on `record`, cutting only the `filter_span` leading fields
// it reads, and sets `pass`; a passing record is then cut whole and
// projected into values[0, columns.size()) by `projectRow`, no value longer
// than `max_value_bytes`. Returns the errors of `RecordFields::need`,
// `RowFilter::test` and `projectRow`.
[[nodiscard]] inline Error filterAndProject(RecordFields& record, size_t filter_span,
                                            const RowFilter& filter, const OutputColumns& columns,
                                            ArenaAllocator& scratch, ArenaAllocator& row_arena,
                                            uint64_t max_value_bytes, FieldSlice* values,
                                            bool& pass) noexcept {
  TAVIX_TRY(record.need(filter_span, scratch));
  TAVIX_TRY(filter.test(record.fields(), record.count(), pass));
  if (!pass) return Error::ok;
  TAVIX_TRY(record.need(kAllFields, scratch));
  return projectRow(columns, record.fields(), record.count(), row_arena, max_value_bytes, values);
}

// The column map, output columns and row filter of a sequential scan over
// one header record, with the output started, and the per-record state of
// its WHERE and projection steps. The names are views into the
// header record's fields (or the generated "c1".."cN" names, owned here), so
// the header record must outlive this object.
struct SequentialScanSetup {
  std::vector<std::string> generated_names;
  std::vector<FieldSlice> names;
  ColumnIndexMap map;
  OutputColumns columns;
  RowFilter filter;
  // Without a header row the header record is also the first data row: a
  // reader of standard input, which cannot read it again, hands it on from
  // the header record (a file's reader starts at the first line then, and
  // reads it as a record).
  bool header_is_first_row = false;
  // What the reader gives for a record of more than kMaxRecordFields fields.
  WideRecords wide_records = WideRecords::refuse;
  ArenaAllocator row_arena;
  std::vector<FieldSlice> values;  // the kept row's output values
  // The longest computed value built: the answer's bound (QueryOptions::max_answer_bytes).
  uint64_t max_value_bytes = kMaxResultBytes;

  // Tests the WHERE on one record and, when it passes, projects it into
  // `values`. Sets `kept`. Returns the errors of RowFilter::test and
  // projectRow.
  [[nodiscard]] Error keepRow(const FieldSlice* fields, size_t field_count, bool& kept) {
    TAVIX_TRY(filter.test(fields, field_count, kept));
    if (!kept) return Error::ok;
    return projectRow(columns, fields, field_count, row_arena, max_value_bytes, values.data());
  }
};

// Prepares `setup` from the first record of the input (`wide_records` by
// scanWideRecords) and writes the output header through `writer`. Returns
// TooManyColumns for a first record that is a data row (no header row) of
// more than kMaxRecordFields fields that the rule refuses, and the errors of
// buildOutputColumns, setResultColumns and RowFilter::init.
[[nodiscard]] Error prepareSequentialScan(const ParsedQuery& query, const QueryOptions& options,
                                          std::span<const FieldSlice> header_fields,
                                          ResultWriter& writer, SequentialScanSetup& setup);

}  // namespace tavix
