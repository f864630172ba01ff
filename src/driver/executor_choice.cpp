#include "driver/executor_choice.h"

#include "exec/plan/statement_shape.h"
#include "sql/select_classify.h"

namespace tavix {

StatementShape describeStatement(const ParsedQuery& query, const QueryOptions& options) {
  StatementShape s = describeClauses(query, options);
  const SelectForms forms = describeSelectList(query);
  if (!query.select_star && !query.items.empty()) {
    s.any_aggregate = forms.aggregates > 0;
    // A constant beside aggregates is a column of the one result row.
    s.all_aggregates = forms.aggregates > 0 &&
                       forms.aggregates + forms.constants == query.items.size();
  }
  s.scalar_exprs = forms.scalar_exprs;
  s.computed_select = forms.computed;
  return s;
}

}  // namespace tavix
