/*
 * Plans a file source's scan and, when the plan runs workers, cuts the body after the header into
 * their ranges.
 */
#include "exec/aggregate/record_source.h"

namespace tavix {

Error FileRecordSource::plan(const StatementShape& shape, Executor executor, uint64_t threads,
                             ChunkPlan& ranges, ExecutionPlan& plan) {
  plan = planExecution(shape, aggregateInputFacts(input_, executor), threads);
  // A serial plan leaves `ranges` untouched; feedAll reads the body.
  if (!plan.parallel()) return Error::ok;
  const CsvInput& csv = input_.csv;
  if (plan.ranges == RangeSharing::shared)
    return ranges.initShared(input_.handle, csv.size, csv.header.data_start, plan.workers,
                             delimiter_);
  return ranges.init(input_.handle, csv.size, csv.header.data_start, plan.workers, delimiter_);
}

}  // namespace tavix
