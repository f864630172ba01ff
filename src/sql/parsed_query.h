// The parsed SELECT statement: its records and the syntax tree they point
// into, and the comparison leaves a compiled test reads.
//
// `parseQuery` (statement_parser.h) builds a `ParsedQuery`; the driver owns
// it for the whole call and every executor only reads it. Its expressions,
// conditions and values are nodes of one syntax tree (syntax_tree.h) that
// every copy of the query shares. A finished query is read-only and may be
// read by any number of worker threads at once without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/syntax_tree.h"

namespace tavix {

// The operator of comparison and date-function leaves. IN and NOT IN leaves
// carry `eq` together with a list. Every leaf reads as
// column, operator, literal: `gt` holds when the field is greater than the
// literal.
enum class ComparisonOp : uint8_t {
  eq = 0,
  ne = 1,
  gt = 2,
  ge = 3,
  lt = 4,
  le = 5,
  like = 6,
  ilike = 7,
  between = 8,
  is_null = 9,
  is_not_null = 10,
};

struct ComparisonLeaf {
  std::string column;  // trimmed, lower-cased; may be empty
  // The literal (one pair of enclosing quotes removed), the LIKE pattern, the
  // lower BETWEEN bound or the right-hand number of a modulo test.
  std::string value;
  std::optional<double> value_number;  // `value` as a number, for comparisons and BETWEEN
  std::vector<std::string> in_list;    // IN / NOT IN items; empty otherwise
  std::string upper;                   // upper BETWEEN bound
  std::optional<double> upper_number;
  std::optional<double> modulus;  // present only for `column % m op value`
  ComparisonOp op = ComparisonOp::eq;
  bool negated = false;  // NOT IN

  bool isInList() const { return !in_list.empty(); }
};

struct DateFunctionLeaf {
  std::string function;  // "extract", "datediff" or "dateadd"
  std::string unit;      // as written (datediff/dateadd: one pair of quotes removed)
  std::string column;    // lower-cased
  std::string column2;   // datediff's second column; empty otherwise
  double literal = 0;
  int32_t amount = 0;  // dateadd's amount
  ComparisonOp op = ComparisonOp::eq;
};

// One select item: its expression and its alias, as the grammar read them.
struct SelectItem {
  NodeId expr = kNoNode;
  std::string_view alias;  // the label the alias gives, quotes removed; empty when none
  bool has_alias = false;
  uint32_t begin = 0;  // the item as written, alias included
  uint32_t end = 0;
};

// One ORDER BY key: an expression and its direction.
struct OrderKey {
  NodeId expr = kNoNode;
  bool descending = false;
};

struct JoinClause {
  std::string table;        // path, single quotes removed
  std::string left_alias;   // alias of the table before this one
  std::string alias;        // lower-cased; empty when none
  bool is_stdin = false;      // a bare stdin or -: standard input
  NodeId left_key = kNoNode;  // the ON equality's two sides, as column nodes
  NodeId right_key = kNoNode;
};

struct ParsedQuery {
  std::string source;       // FROM path, "stdin" or "-"
  bool from_stdin = false;  // FROM is a bare stdin or -: standard input
  std::vector<JoinClause> joins;
  int32_t limit = -1;  // -1: no LIMIT
  int32_t offset = 0;
  bool has_offset = false;  // an OFFSET was written (OFFSET 0 too)
  bool select_star = false;
  bool distinct = false;

  // The statement as records: the tree every expression, condition and
  // value lives in, shared by every copy of the query.
  std::shared_ptr<const SyntaxTree> tree;
  std::vector<SelectItem> items;       // empty under SELECT *
  std::vector<NodeId> group_keys;      // GROUP BY, in order
  std::vector<OrderKey> order_keys;    // ORDER BY, in order
  NodeId where_node = kNoNode;         // the WHERE condition, or kNoNode
  NodeId having_node = kNoNode;        // the HAVING condition, or kNoNode
  std::string from_alias;              // the FROM table's alias, lower-cased; empty when none

  bool hasWhere() const noexcept { return where_node != kNoNode; }
  bool hasHaving() const noexcept { return having_node != kNoNode; }
  bool hasGroupBy() const noexcept { return !group_keys.empty(); }
  bool hasOrderBy() const noexcept { return !order_keys.empty(); }
};

}  // namespace tavix
