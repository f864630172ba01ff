/*
 * Works out how a scan treats records wider than kMaxRecordFields from the highest field the
 * statement reads. It also sets up a sequential scan from the header record, in a fixed order:
 * names, column map, output columns, wide-record rule, result header and WHERE filter.
 */
#include "exec/scan/scan_pipeline.h"

#include <algorithm>

#include "exec/rows/order_keys.h"

namespace tavix {

WideRecords scanWideRecords(const ParsedQuery& query, const ColumnIndexMap& map,
                            const OutputColumns& columns) {
  // A span counts leading fields, so the larger of the output's and the WHERE's spans covers both.
  uint64_t span = std::max<uint64_t>(outputFieldSpan(columns), filterFieldSpan(query, map));
  if (query.hasOrderBy()) {
    std::vector<SortKeySource> keys;
    // A failed resolve widens nothing; a key beyond the output at index 40 makes the span 41.
    if (resolveSortKeySources(query, columns, map, keys) == Error::ok) {
      for (const SortKeySource& key : keys)
        if (!key.from_output) span = std::max<uint64_t>(span, key.index + 1);
    }
  }
  return wideRecordsFor(span);
}

Error prepareSequentialScan(const ParsedQuery& query, const QueryOptions& options,
                            std::span<const FieldSlice> header_fields, ResultWriter& writer,
                            SequentialScanSetup& setup) {
  if (options.no_header_row) {
    setup.generated_names.reserve(header_fields.size());
    // Generated names are numbered from 1, one per field of the first record.
    for (size_t i = 1; i <= header_fields.size(); ++i)
      setup.generated_names.push_back(makeGeneratedColumnName(i));
    setup.names.assign(setup.generated_names.begin(), setup.generated_names.end());
  } else {
    setup.names.assign(header_fields.begin(), header_fields.end());
  }
  setup.header_is_first_row = options.no_header_row;
  setup.max_value_bytes = options.max_answer_bytes;
  setup.map.assign(setup.names.data(), setup.names.size());
  TAVIX_TRY(buildOutputColumns(query, setup.names, setup.map, setup.columns));
  setup.values.resize(setup.columns.size());
  // This needs the map and output columns built above, since it reads both.
  setup.wide_records = scanWideRecords(query, setup.map, setup.columns);
  // Without a header row the header record is the first data row, read
  // whole: it meets the rule of the records after it.
  if (setup.header_is_first_row && header_fields.size() > kMaxRecordFields &&
      setup.wide_records == WideRecords::refuse)
    return Error::TooManyColumns;
  // The header goes to the writer before the filter is built, so a failing RowFilter::init returns
  // after the header was already handed over.
  TAVIX_TRY(setResultColumns(writer, setup.columns.labels, options.omit_header));
  return setup.filter.init(query, setup.map, options.strict);
}

}  // namespace tavix
