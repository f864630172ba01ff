/*
 * Opens a large-file scan in dependency order: the input, then the output columns, then the
 * writer, then the WHERE filter.
 */
#include "exec/scan/large_file_scan.h"

#include <new>
#include <string>

#include "exec/scan/scan_executors.h"

namespace tavix {

Error openLargeFileScan(const ParsedQuery& query, const InputFile& input,
                          const ResultFile& result, const QueryOptions& options,
                          LargeFileScan& scan) {
  TAVIX_TRY(openCsvInput(input, options.csvLayout(), EmptyInput::no_record, scan.input));
  // The columns are built from the header names and the map just read; their labels then start the
  // writer's output.
  TAVIX_TRY(buildOutputColumns(query, scan.input.header.names, scan.input.map, scan.columns));
  scan.wide_records = scanWideRecords(query, scan.input.map, scan.columns);
  initResultWriter(scan.writer, result.handle, options.output_format, options.delimiter);
  limitResultWriter(scan.writer, options.max_answer_bytes);
  TAVIX_TRY(setResultColumns(scan.writer, scan.columns.labels, options.omit_header));
  // The filter is built last, and its init result is the function's result.
  return scan.filter.init(query, scan.input.map, options.strict);
}

}  // namespace tavix
