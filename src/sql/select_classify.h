// Select-list classification and the DATE_PART rewrite.
//
// Three text-level operations that the query driver uses to choose an
// executor (and the grouping executor uses again): whether one select item is
// an aggregate, whether a select list holds computed expressions that only
// some executors evaluate, and the rewrite of DATE_PART('part', x) into the
// STRFTIME call the expression evaluator knows. None of them parses an
// expression; they look at bytes. Pure and callable from any thread; the
// rewrite changes only the list it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/parsed_query.h"
#include "sql/syntax_tree.h"

namespace tavix {

// Whether the expression `id` calls an aggregate (kAggregateNames, any
// case) anywhere in it: `sum(x)`, `round(avg(x), 2)`, `max(x) - min(x)`,
// `CASE WHEN sum(x) > 1 THEN ... END`.
bool callsAggregate(const SyntaxTree& tree, NodeId id) noexcept;

// Whether the expression `id` reads no column and calls no aggregate: a
// literal, or an expression of literals, which is the same in every row.
bool isConstantExpression(const SyntaxTree& tree, NodeId id) noexcept;

// The select list's forms, for the executor's choice.
struct SelectForms {
  size_t aggregates = 0;  // items that call an aggregate
  size_t constants = 0;   // items that read no column and call no aggregate
  // Some item is computed: anything but a name (a column), "*" and a
  // round(...) call, which SELECT DISTINCT answers as a grouping key.
  bool scalar_exprs = false;
  // Some item is anything but a name: the expression executors compute it.
  bool computed = false;
};
SelectForms describeSelectList(const ParsedQuery& query) noexcept;

// Returns whether a select item (alias allowed) is an aggregate: after any
// ROUND(..., n) wrappers are removed, either the name before the first "("
// names an aggregate in any case (kAggregateNames, sql/aggregate_names.h),
// or the item is a CASE whose WHEN part calls one. `ROUND(sum(x), 2) AS
// total` is an aggregate.
bool isAggregateExpr(std::string_view item) noexcept;

// Returns whether the select list of `query` holds a computed item: a CASE,
// an IS [NOT] NULL test, or a call of a function other than an aggregate
// (kAggregateNames, any case), count_distinct (any case) and lower-case
// round. SELECT DISTINCT over such a list is answered by the scan executors,
// which evaluate it, and not as a GROUP BY.
bool selectHasScalarExprs(const ParsedQuery& query) noexcept;

// Rewrites the first DATE_PART('part', x) of every item into
// STRFTIME('<format>', x) for the parts year, month, day, hour, minute and
// second; other items stay as they are. Returns OutOfMemory when a new item
// cannot be built; the items rewritten before stay rewritten and the failing
// one stays unchanged.
[[nodiscard]] Error rewriteDatePart(std::vector<std::string>& items);

}  // namespace tavix
