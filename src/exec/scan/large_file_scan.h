// The start the two scan executors over a large file share, the one-thread
// large-file scan (runLargeFileQuery) and the parallel scan
// (runParallelScanQuery), for any select list: the output columns and the
// input with its writer and WHERE filter. Built on the executor's thread;
// afterwards workers only read it.
#pragma once

#include "common/error.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/csv_input.h"
#include "engine/expr/row_filter.h"
#include "engine/output/result_writer.h"
#include "exec/executor.h"
#include "exec/scan/scan_pipeline.h"
#include "sql/parsed_query.h"

namespace tavix {

// The start the large-file scans share, built by `openLargeFileScan` in
// this order: the input with its header and
// column map (`openCsvInput`), the output columns by the rule every scan
// executor follows (`buildOutputColumns`: aliases, implicit ones too, and
// labels from the trimmed header names), the writer with the output started
// (the CSV header row buffered) and the WHERE filter. A column item takes
// its field as it stands; computed items are evaluated per row
// (`projectRow`).
// The members refer to each other and to the header's bytes, so the object
// stays where it was opened; the input goes last. Belongs to the executor's thread;
// workers only read it.
struct LargeFileScan {
  CsvInput input;
  OutputColumns columns;
  ResultWriter writer;
  RowFilter filter;
  // What a record of more than kMaxRecordFields fields gives
  // (scanWideRecords).
  WideRecords wide_records = WideRecords::refuse;
};

// Opens `scan` over the input. Returns the errors of openCsvInput (the
// input's open error, EmptyFile for a file without any record, NoHeader for
// one without a line end, StreamTooLong, EndOfStream, a read error,
// TooManyColumns), the errors of buildOutputColumns (ColumnNotFound,
// ArithmeticExpressionsNotSupported), ColumnNotFound for a WHERE column that
// is no header name, or the writer's error.
[[nodiscard]] Error openLargeFileScan(const ParsedQuery& query, const InputFile& input,
                                        const ResultFile& result, const QueryOptions& options,
                                        LargeFileScan& scan);

}  // namespace tavix
