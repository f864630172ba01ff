// runLargeFileQuery: any select list over one large file, on the query thread,
// the body read by positioned reads (`ChunkLineReader`) up to the size the
// file had when it was opened.
//
// Fields are views into the reader's buffer, valid for the record; only a
// field holding doubled quotes is copied (into a per-record arena). Without ORDER BY rows are written as
// they are found, after OFFSET, and LIMIT ends the scan; with ORDER BY (any
// number of keys) the kept rows go to `OrderedRows`, which holds only the
// best rows for a small window, and the sorted window is written at the end.
#include <utility>
#include <vector>

#include "engine/csv/chunk_reader.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/field_access.h"
#include "engine/expr/row_filter.h"
#include "engine/output/result_writer.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/row_tail.h"
#include "exec/scan/large_file_scan.h"
#include "exec/scan/scan_executors.h"
#include "exec/scan/scan_pipeline.h"
#include "platform/platform.h"

namespace tavix {

Error runLargeFileQuery(const ParsedQuery& query, const InputFile& input, const ResultFile& result,
                     const QueryOptions& options) {
  LargeFileScan scan;
  TAVIX_TRY(openLargeFileScan(query, input, result, options, scan));
  const ColumnIndexMap& map = scan.input.map;
  const OutputColumns& columns = scan.columns;
  const RowFilter& filter = scan.filter;
  ResultWriter& writer = scan.writer;

  RowTail tail;
  tail.start(query, /*periodic_flush=*/true);
  if (query.hasOrderBy()) {
    std::vector<SortKeySource> keys;
    TAVIX_TRY(resolveSortKeySources(query, columns, map, keys));
    TAVIX_TRY(tail.orderBy(options, columns.labels, std::move(keys)));
  }

  std::vector<FieldSlice> values(columns.size());
  RecordFields record;
  const size_t filter_span = filterFieldSpan(query, map);
  ArenaAllocator record_arena;
  ArenaAllocator row_arena;

  // One range, the whole body: its last record may end without LF.
  ParallelPass pass;
  ChunkWorkerBase whole;
  whole.range = ScanRange{scan.input.header.data_start, scan.input.size};
  whole.pass = &pass;
  TAVIX_TRY(forEachChunkLine(
      input.handle, options.delimiter, whole,
      [&](FieldSlice line, bool quote_free, uint64_t, bool& stop) -> Error {
        // The WHERE reads only its own fields; the record is split whole
        // once it passes.
        record.reset(line, quote_free, options.delimiter, scan.wide_records);
        bool pass = false;
        TAVIX_TRY(filterAndProject(record, filter_span, filter, columns, record_arena, row_arena,
                                   options.max_answer_bytes, values.data(), pass));
        if (!pass) return Error::ok;
        return tail.offer(writer, values, record.fields(), record.count(), stop);
      }));
  return tail.finish(writer);
}

}  // namespace tavix
