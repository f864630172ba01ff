#include "driver/executor_choice.h"

#include "exec/plan/statement_shape.h"
#include "exec/scan/scan_executors.h"
#include "sql/select_classify.h"

namespace tavix {

StatementShape describeStatement(const ParsedQuery& query, const QueryOptions& options) {
  StatementShape s = describeClauses(query, options);
  if (!query.select_star && !query.select_items.empty()) {
    size_t aggregates = 0;
    for (const std::string& item : query.select_items)
      if (isAggregateExpr(item)) ++aggregates;
    s.any_aggregate = aggregates > 0;
    s.all_aggregates = aggregates == query.select_items.size();
  }
  s.scalar_exprs = selectHasScalarExprs(query);
  s.computed_select = s.scalar_exprs || selectNeedsExpressionExecutor(query);
  return s;
}

}  // namespace tavix
