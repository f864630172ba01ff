// The grouping executor's scan: every record of its input that passes the
// WHERE folded into groups, in one of the ways the execution plan chooses:
// into one group table on the calling thread; on worker threads into
// private tables and the shared shards (parallel_group_fold.h), leaving
// every group in exactly one shard; or, when the answer is the distinct
// keys alone, on worker threads into sets of keys only.
//
// The input is a file (a CSV file or the standard-input spool) or a join
// feed; both are record sources (exec/aggregate/record_source.h), and the
// scan is written once over either.
//
// Runs on the executor's thread, which owns what it leaves; the worker
// threads it starts have ended when it returns.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/expr/row_filter.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/executor.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_scan.h"
#include "exec/group/group_shards.h"
#include "exec/parallel/sharded_string_set.h"
#include "exec/plan/execution_plan.h"
#include "sql/parsed_query.h"

namespace tavix {

// What the scan leaves for the output, besides the one table.
struct FoldedGroups {
  ExecutionPlan plan;  // the plan the scan followed
  // After a scan on worker threads: every group, each in exactly one shard.
  std::unique_ptr<GroupShards> shards;
  // When the plan answers with the distinct keys alone: every distinct
  // composite key of the input, once (and no group anywhere).
  std::unique_ptr<ShardedStringSet> distinct_keys;
};

// Asks the plan how the records of `input` go to the grouping executor of
// statement shape `shape`, notes the path taken in the options' trace and
// folds every record that passes `filter` into its group of `keys`, whose
// blocks accumulate `specs`: into `table` (empty) on the calling thread, or
// into `out.shards` or `out.distinct_keys` on worker threads. Returns the
// first error of the records (read, cut, WHERE, the feed's), of the fold,
// OutOfMemory, or a worker thread's start error (on workers, the first in
// range order). With `text_bound`, every group made where the scan keeps it
// (`table`, the shards, the distinct keys) counts its row against it, and
// the scan fails with FileTooBig once they pass its limit.
[[nodiscard]] Error foldGroups(const ParsedQuery& query, const QueryOptions& options,
                               const AggregateInput& input, const StatementShape& shape,
                               const std::vector<GroupKeySpec>& keys,
                               std::span<const AggregateSpec> specs, const RowFilter& filter,
                               GroupTable& table, GroupTextBound* text_bound, FoldedGroups& out);

}  // namespace tavix
