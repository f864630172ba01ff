#include "exec/aggregate/aggregate_input.h"

#include <algorithm>

namespace tavix {

Error openAggregateInput(const InputFile& file, const QueryOptions& options,
                         AggregateInput& input) {
  TAVIX_TRY(openCsvInput(file, options.csvLayout(), EmptyInput::no_bytes, input.csv));
  input.handle = input.csv.handle;
  return Error::ok;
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
