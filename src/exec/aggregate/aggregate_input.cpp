/*
 * Opens the aggregating executors' input, either over a file through openCsvInput or over a record
 * feed whose header text is read as a CSV header, and answers what the plan and the compiler ask
 * of it. The binder and the column labels take what the feed supplies when it has them; otherwise
 * they are built once from the header and kept in the input.
 */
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
  // A fed input stops here, so body_known stays false and the feed reports its own body size.
  if (facts.fed) return facts;
  facts.body_known = true;
  // The min keeps the subtraction from wrapping: a size of 10 with data_start 12 gives 0 body
  // bytes, not a huge count.
  facts.body_bytes = input.csv.size - std::min(input.csv.header.data_start, input.csv.size);
  return facts;
}

ExprBinder* AggregateInput::binder(const ParsedQuery& query) {
  if (feed != nullptr && feed->statementBinder() != nullptr) return feed->statementBinder();
  // Built on the first call only; later calls return the same binder, made with the alias of that
  // first query.
  if (!file_binder) file_binder = std::make_unique<FileColumnBinder>(csv.map, query.from_alias);
  return file_binder.get();
}

std::span<const FieldSlice> AggregateInput::columnLabels() {
  if (feed != nullptr && !feed->columnLabels().empty()) return feed->columnLabels();
  if (labels.empty()) {
    labels.resize(csv.header.count);
    for (size_t i = 0; i < csv.header.count; ++i) labels[i] = trimHeaderName(csv.header.names[i]);
  }
  return labels;
}

Error openFedInput(RecordFeed& feed, const QueryOptions& options, AggregateInput& input) {
  input.feed = &feed;
  input.csv.size = feed.inputBytes();
  TAVIX_TRY(readCsvHeader(feed.headerText(), options.csvLayout(), input.csv.header));
  input.csv.map.assign(input.csv.header);
  return Error::ok;
}

}  // namespace tavix
