// The syntax tree of one statement: the records the grammar (parser.h)
// builds from the tokens, and everything after the grammar reads.
//
// Every expression, condition and value of the statement is one `Node` in
// one flat array, `SyntaxTree::nodes`, referenced by index (`NodeId`);
// children are indices, and lists of children (a call's arguments, a CASE's
// branches, an IN list) are runs of `SyntaxTree::lists`. A node keeps the
// byte span of the statement it was read from, so a label can be "the item
// as written", and its own text where it has one (a name, a literal, a
// function's name), a view into the statement or, for a text or name that
// held doubled quotes, into `SyntaxTree::owned`.
//
// The tree owns a copy of the statement; every view points into it. It is
// built once on the query thread and only read afterwards, by any number of
// threads.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

enum class NodeKind : uint8_t {
  // Expressions.
  column,     // a name: `text` the name (qualifier excluded), `a` the qualifier node or kNoNode
  qualifier,  // `text` the table alias before a name's "."
  number,     // `text` the number as written
  text,       // `text` the literal, quotes resolved
  star,       // "*": count(*), SELECT *, t.* (`a` the qualifier node or kNoNode)
  call,       // `text` the function's name as written; the arguments in the list
  negate,     // unary minus of `a`
  binary,     // `a` op `b`, `op` a BinaryOp
  case_when,  // the list holds condition, result, condition, result, ...; `b` the ELSE or kNoNode
  cast,       // CAST(`a` AS type): `text` the type as written, the list its numbers
  extract,    // EXTRACT(part FROM `a`): `text` the part as written
  is_null,    // `a` IS [NOT] NULL (flag negated), as an expression and as a test

  // Conditions (WHERE, HAVING, CASE WHEN).
  logical_and,  // `a` AND `b`
  logical_or,   // `a` OR `b`
  logical_not,  // NOT `a`
  compare,      // `a` op `b`: `a` an expression, `b` a value, `op` a CompareOp
  between,      // `a` [NOT] BETWEEN `b` AND `c` (values)
  in_list,      // `a` [NOT] IN (values of the list)
  in_subquery,  // `a` [NOT] IN (SELECT ...): read, never run
  like,         // `a` [NOT] LIKE / ILIKE `b` (flag ilike)

  // The right side of a test: one value as written.
  value,  // `text` the value (quotes removed when quoted)
};

enum class BinaryOp : uint8_t { add, subtract, multiply, divide, modulo, concat };

// The comparison operators, in the order of the row engine's ComparisonOp.
enum class CompareOp : uint8_t { eq, ne, gt, ge, lt, le };

// Node flags.
inline constexpr uint16_t kNegated = 1;        // IS NOT NULL, NOT BETWEEN, NOT IN, NOT LIKE
inline constexpr uint16_t kIlike = 2;          // like: ILIKE
inline constexpr uint16_t kDistinct = 4;       // call: f(DISTINCT x)
inline constexpr uint16_t kQuoted = 8;         // column: a "name"; value: a quoted text
inline constexpr uint16_t kDoubleQuoted = 16;  // value: in double quotes
inline constexpr uint16_t kUnspaced = 32;      // binary: no blank on one side of the operator
inline constexpr uint16_t kMultiWord = 64;     // column: several words ("Cost Total")
inline constexpr uint16_t kHasElse = 128;      // case_when: an ELSE was written

struct Node {
  NodeKind kind = NodeKind::column;
  uint8_t op = 0;  // BinaryOp or CompareOp
  uint16_t flags = 0;
  uint32_t begin = 0;  // the span of the statement the node was read from
  uint32_t end = 0;
  NodeId a = kNoNode;
  NodeId b = kNoNode;
  NodeId c = kNoNode;
  uint32_t list_begin = 0;
  uint32_t list_count = 0;
  std::string_view text;

  bool has(uint16_t flag) const noexcept { return (flags & flag) != 0; }
};

struct SyntaxTree {
  std::string sql;  // the statement; every view points into it or `owned`
  std::vector<Node> nodes;
  std::vector<NodeId> lists;
  std::deque<std::string> owned;  // texts whose doubled quotes were resolved

  const Node& operator[](NodeId id) const noexcept { return nodes[id]; }
  // The statement bytes of a node's span.
  std::string_view spanText(const Node& n) const noexcept {
    return std::string_view(sql).substr(n.begin, n.end - n.begin);
  }
  std::string_view spanText(NodeId id) const noexcept { return spanText(nodes[id]); }
  // The i-th child of a node's list.
  NodeId listItem(const Node& n, uint32_t i) const noexcept { return lists[n.list_begin + i]; }
};

}  // namespace tavix
