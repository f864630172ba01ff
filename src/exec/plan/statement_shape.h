// The clauses of a parsed statement and the options' layout, as the
// execution plan sees them. The driver adds the select list's
// classification (driver/executor_choice.h); an executor adds what it
// knows once it has compiled the statement, then asks the plan.
#pragma once

#include "exec/executor.h"
#include "exec/plan/execution_plan.h"
#include "sql/parsed_query.h"

namespace tavix {

// Fills every field of the shape that the clauses and the options tell:
// the source, joins, GROUP BY, DISTINCT, *, whether there is an ORDER BY
// (its keys are the executors' to resolve), LIMIT, OFFSET, HAVING, the
// output format, the delimiter and the header row. The select list's
// classification and the compiled facts stay false.
StatementShape describeClauses(const ParsedQuery& query, const QueryOptions& options) noexcept;

}  // namespace tavix
