#include "exec/scan/scan_pipeline.h"

namespace tavix {

Error prepareSequentialScan(const ParsedQuery& query, const QueryOptions& options,
                            std::span<const FieldSlice> header_fields, ResultWriter& writer,
                            SequentialScanSetup& setup) {
  if (options.no_header_row) {
    setup.generated_names.reserve(header_fields.size());
    for (size_t i = 1; i <= header_fields.size(); ++i)
      setup.generated_names.push_back(makeGeneratedColumnName(i));
    setup.names.assign(setup.generated_names.begin(), setup.generated_names.end());
  } else {
    setup.names.assign(header_fields.begin(), header_fields.end());
  }
  setup.header_is_first_row = options.no_header_row;
  setup.map.assign(setup.names.data(), setup.names.size());
  TAVIX_TRY(buildOutputColumns(query, setup.names, setup.map, setup.columns));
  setup.values.resize(setup.columns.size());
  TAVIX_TRY(setResultColumns(writer, setup.columns.labels, options.omit_header));
  return setup.filter.init(query, setup.map, options.strict);
}

}  // namespace tavix
