#include "exec/aggregate/aggregate_input.h"

#include <algorithm>

namespace tavix {

Error openAggregateInput(const ParsedQuery& query, PreopenedSource source,
                         const QueryOptions& options, AggregateInput& input) {
  if (source.present) {
    input.handle = source.handle;
  } else {
    TAVIX_TRY(platform::openForReading(query.source, input.opened));
    input.handle = input.opened.get();
  }
  uint64_t size = 0;
  TAVIX_TRY(platform::fileSize(input.handle, size));
  if (size == 0) return Error::EmptyFile;
  return openCsvInput(input.handle, options.csvLayout(), input.csv);
}

InputFacts aggregateInputFacts(const AggregateInput& input, Executor executor) noexcept {
  InputFacts facts;
  facts.executor = executor;
  facts.measured = true;
  facts.bytes = input.csv.size;
  facts.fed = input.feed != nullptr;
  if (facts.fed) return facts;
  facts.body_known = true;
  facts.body_bytes = input.csv.size - std::min(input.csv.header.data_start, input.csv.size);
  return facts;
}

Error openFedInput(RecordFeed& feed, const QueryOptions& options, AggregateInput& input) {
  input.feed = &feed;
  input.csv.size = feed.inputBytes();
  TAVIX_TRY(readCsvHeader(feed.headerText(), options.csvLayout(), input.csv.header));
  input.csv.map.assign(input.csv.header);
  return Error::ok;
}

}  // namespace tavix
