// The grammar: one recursive-descent reader of the statement's tokens
// (tokenizer.h) into the records of `ParsedQuery` and its syntax tree
// (syntax_tree.h).
//
// One function per production: statement, select item, expression (with
// its levels of precedence), call, CASE, CAST, EXTRACT, table reference,
// join, condition, test, value, GROUP BY key, ORDER BY key, LIMIT and
// OFFSET. Each production ends by checking what follows it, and a statement
// is read only when the grammar has taken every token; otherwise the
// statement is refused with the error of the clause where reading stopped:
//
//   the select list, a table, GROUP BY   InvalidQuery
//   inside the parentheses of an item    InvalidExpression
//   WHERE, HAVING, a CASE condition      InvalidExpression
//   an ON equality                       InvalidJoinSyntax
//   ORDER BY                             OrderByColumnNotFound
//   LIMIT, OFFSET                        InvalidCharacter
//   a quote never closed                 UnterminatedQuotedValue (InvalidQuery in a table's path)
//
// Before the grammar runs, the tokens are looked over once for what refuses
// a whole statement wherever it stands: a comment or text after a ";"
// (InvalidQuery), UNION, INTERSECT or EXCEPT (UnsupportedSetOperation), a
// sub-query other than `x IN (SELECT ...)` (SubqueriesNotSupported); and,
// after the select list, a LEFT, RIGHT, FULL, OUTER, CROSS or NATURAL join
// (UnsupportedJoinType).
//
// Pure; any thread may call it.
#pragma once

#include <string_view>

#include "common/error.h"
#include "sql/parsed_query.h"

namespace tavix {

// Deepest nesting of parentheses, NOTs, calls, CASEs and signs an
// expression or condition may have. Real statements nest a handful of
// levels; the limit only bounds the grammar's recursion (a few hundred
// bytes of stack per level) well inside the 64 MiB stack of a query's
// thread and the 16 MiB of a worker.
inline constexpr int kMaxNesting = 1000;

// Reads `sql` into the tree and the record fields of `out` (items,
// group_keys, order_keys, where_node, having_node, joins, source,
// from_alias, limit, offset, distinct, select_star). Returns the error of
// the first refusal (above), or OutOfMemory.
[[nodiscard]] Error parseStatementTree(std::string_view sql, ParsedQuery& out);

// Whether `word` (any case) is a keyword of the dialect: a word that is
// never a name, an alias or a bare value.
bool isReservedWord(std::string_view word) noexcept;

}  // namespace tavix
