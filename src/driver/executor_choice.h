// The statement's shape as the driver describes it for the execution plan
// (exec/plan/execution_plan.h), which chooses the executor and every path
// after it.
//
// The driver describes the parsed query once, asks the plan with the shape
// alone and, when the answer is a scan executor, opens the input and asks
// again with its size.
#pragma once

#include "exec/executor.h"
#include "exec/plan/execution_plan.h"
#include "sql/parsed_query.h"

namespace tavix {

// The clauses and the options' layout (describeClauses), and the select
// list's classification: aggregates (never with *), computed expressions.
StatementShape describeStatement(const ParsedQuery& query, const QueryOptions& options);

}  // namespace tavix
