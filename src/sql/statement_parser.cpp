#include "sql/statement_parser.h"

#include <new>
#include <utility>

#include "sql/parser.h"
#include "sql/select_classify.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

// Whether the statement has result rows that HAVING can test: groups of a
// GROUP BY, the one row of aggregates, or the groups that SELECT DISTINCT
// over plain columns of one table is answered with. Any other statement
// would skip its HAVING and answer every row.
bool havingHasRowsToTest(const ParsedQuery& q) {
  if (!q.group_keys.empty()) return true;
  const SelectForms forms = describeSelectList(q);
  if (forms.aggregates > 0) return true;
  return q.distinct && !q.select_star && q.joins.empty() && !forms.scalar_exprs;
}

// Whether a condition holds IN (SELECT ...), which nothing evaluates.
bool holdsSubquery(const SyntaxTree& tree, NodeId root) {
  if (root == kNoNode) return false;
  bool found = false;
  forEachNode(tree, root, [&](NodeId id) {
    if (tree[id].kind == NodeKind::in_subquery) found = true;
  });
  return found;
}

}  // namespace

Error parseQuery(std::string_view sql, ParsedQuery& out) {
  try {
    ParsedQuery q;
    TAVIX_TRY(parseStatementTree(sql, q));
    if (q.hasHaving() && !havingHasRowsToTest(q)) return Error::InvalidQuery;
    // Nothing evaluates a sub-query; refusing it beats a silent answer.
    if (holdsSubquery(*q.tree, q.where_node) || holdsSubquery(*q.tree, q.having_node))
      return Error::SubqueriesNotSupported;
    out = std::move(q);
    return Error::ok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void freeParsedQuery(ParsedQuery& query) noexcept { query = ParsedQuery(); }

}  // namespace tavix
