// Select-list classification on the statement's tree: what the query
// driver reads to choose an executor. Pure and callable from any thread.
#pragma once

#include <cstddef>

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

}  // namespace tavix
