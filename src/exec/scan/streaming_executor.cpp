// The general single-file executor: reads the input sequentially through the
// buffered CSV reader, one record at a time on the calling thread, and runs
// the scan pipeline over each record. It takes every select list the
// expression compiler knows, OFFSET at any size, and any number of ORDER BY
// keys, so the driver sends it every single-file statement that the faster
// executors do not take.
//
// ORDER BY: each key names an output column or, failing that, any header
// column, whose field is then kept beside the row; a key naming neither
// fails the query. A window of LIMIT + OFFSET that the plan keeps in a heap
// (`planArrivingRows`: at most kTopNMaxRows rows) keeps only its best rows;
// otherwise every row is kept and sorted at the end.
//
// Without ORDER BY memory does not grow with the input (only DISTINCT keeps
// one key per distinct row), and LIMIT ends the reading early.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/csv/csv_file_reader.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/csv_input.h"
#include "engine/output/result_writer.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/row_tail.h"
#include "exec/scan/scan_executors.h"
#include "exec/scan/scan_pipeline.h"

namespace tavix {

Error runStreamingQuery(const ParsedQuery& query, const InputFile& input,
                        const ResultFile& result, const QueryOptions& options) {
  CsvInput csv;
  TAVIX_TRY(openCsvInput(input, options.csvLayout(), EmptyInput::no_record, csv));
  // The reader holds 256 field slots and the writer a 1 MiB buffer; both
  // live on the heap rather than in the frame.
  auto reader = std::make_unique<CsvFileReader>();
  TAVIX_TRY(initCsvFileReader(*reader, csv.handle, csv.header.data_start, csv.size));
  reader->delimiter = options.delimiter;
  auto writer = std::make_unique<ResultWriter>();
  initResultWriter(*writer, result.handle, options.output_format, options.delimiter);
  limitResultWriter(*writer, options.max_answer_bytes);

  SequentialScanSetup setup;
  TAVIX_TRY(prepareSequentialScan(query, options, csv.header.names, *writer, setup));
  reader->wide_records = setup.wide_records;
  const OutputColumns& columns = setup.columns;

  RowTail tail;
  tail.start(query, /*periodic_flush=*/true);
  if (query.hasOrderBy()) {
    std::vector<SortKeySource> keys;
    TAVIX_TRY(resolveSortKeySources(query, columns, setup.map, keys));
    TAVIX_TRY(tail.orderBy(options, columns.labels, std::move(keys)));
  }

  for (;;) {
    FieldList record;
    TAVIX_TRY(readNextCsvRecord(*reader, record));
    if (record.ended()) break;
    bool kept = false;
    TAVIX_TRY(setup.keepRow(record.items, record.count, kept));
    if (!kept) continue;
    bool stop = false;
    TAVIX_TRY(tail.offer(*writer, setup.values, record.items, record.count, stop));
    if (stop) break;
  }
  return tail.finish(*writer);
}

}  // namespace tavix
