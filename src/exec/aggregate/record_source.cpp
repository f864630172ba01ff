#include "exec/aggregate/record_source.h"

namespace tavix {

Error FileRecordSource::plan(const StatementShape& shape, Executor executor, uint64_t threads,
                             ChunkPlan& ranges, ExecutionPlan& plan) {
  plan = planExecution(shape, aggregateInputFacts(input_, executor), threads);
  access_ = plan.access;
  if (!plan.parallel()) return Error::ok;
  const MappedCsv& csv = input_.csv;
  if (plan.ranges == RangeSharing::shared)
    return ranges.initShared(csv.bytes(), csv.header.data_start, plan.workers, delimiter_,
                             input_.handle);
  return ranges.init(csv.bytes(), csv.header.data_start, plan.workers, delimiter_);
}

}  // namespace tavix
