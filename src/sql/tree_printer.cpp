/*
 * Prints syntax-tree nodes back as text through one Printer, whose `expr` and `condition` each
 * handle their own node kinds and hand every other kind to the other, appending into the caller's
 * string. The plain constructor writes names as the statement wrote them and feeds
 * `printExpression` and `printStatement`. The folding constructor feeds `expressionKey`: it
 * lower-cases names, writes column names without quotes, drops the `dropped` qualifier and prints
 * DATE_PART as strftime. `sameNode` compares two trees node by node, ignoring the spelling flag
 * kUnspaced, and `sameStatement` runs it over every clause of two statements.
 */
#include "sql/tree_printer.h"

#include <string_view>

#include "common/text.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

// A binary node's `op` indexes this table directly, so the entries must stay in the order of the
// op values the grammar stores.
constexpr std::string_view kBinaryOps[] = {"+", "-", "*", "/", "%", "||"};
// A compare node's `op` indexes this table in the same way.
constexpr std::string_view kCompareOps[] = {"=", "<>", ">", ">=", "<", "<="};

// Writes every quote byte inside the text twice, so the tokenizer reads it back as one: `it's`
// with quote ' gives 'it''s'.
void appendQuoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
}

// `fold_` picks the key form; `dropped_` is consulted only when `fold_` is set; `out_` is the
// caller's string, which must outlive the Printer.
class Printer {
 public:
  Printer(const SyntaxTree& tree, std::string& out) : tree_(tree), out_(out) {}
  // Prints names folded for matching (expressionKey).
  Printer(const SyntaxTree& tree, std::string& out, std::string_view dropped)
      : tree_(tree), out_(out), fold_(true), dropped_(dropped) {}

  void expr(NodeId id);
  void condition(NodeId id);

 private:
  // An operand of an operator, in parentheses when it is an operation.
  void operand(NodeId id) {
    // An operation in operand position is always parenthesised, even where precedence would not
    // need it: a binary whose right side is b + c prints "a - (b + c)", and reading that text back
    // keeps the tree's shape.
    const NodeKind k = tree_[id].kind;
    const bool wrap = k == NodeKind::binary || k == NodeKind::negate || k == NodeKind::is_null;
    if (wrap) out_ += '(';
    expr(id);
    if (wrap) out_ += ')';
  }
  void value(NodeId id);
  // Prints items `from` to `list_count - 1`, comma-separated, each through the member `each` (expr
  // or value).
  void list(const Node& n, uint32_t from, void (Printer::*each)(NodeId)) {
    for (uint32_t i = from; i < n.list_count; ++i) {
      if (i > from) out_ += ", ";
      (this->*each)(tree_.listItem(n, i));
    }
  }

  // Fold mode lower-cases byte by byte with toLowerAscii, so only ASCII letters change and UTF-8
  // bytes pass through.
  void name(std::string_view text) {
    if (!fold_) {
      out_ += text;
      return;
    }
    for (char c : text) out_ += toLowerAscii(c);
  }

  const SyntaxTree& tree_;
  std::string& out_;
  bool fold_ = false;
  std::string_view dropped_;
};

void Printer::value(NodeId id) {
  const Node& n = tree_[id];
  // A value position can hold a call in HAVING (`sum(x) > avg(x)`), which prints as an expression.
  if (n.kind != NodeKind::value) {
    expr(id);  // a call, in HAVING
    return;
  }
  if (n.has(kQuoted)) {
    appendQuoted(out_, n.text, n.has(kDoubleQuoted) ? '"' : '\'');
  } else {
    out_ += n.text;
  }
}

void Printer::expr(NodeId id) {
  const Node& n = tree_[id];
  switch (n.kind) {
    case NodeKind::column:
    case NodeKind::star:
      // The qualifier is left out only when folding and when it equals `dropped` in any case: with
      // `dropped` "t", `T.Price` keys as "price".
      if (n.a != kNoNode && !(fold_ && equalsIgnoreCase(tree_[n.a].text, dropped_))) {
        name(tree_[n.a].text);
        out_ += '.';
      }
      if (n.kind == NodeKind::star) {
        out_ += '*';
      } else if (n.has(kQuoted) && !fold_) {
        appendQuoted(out_, n.text, '"');
      } else {
        name(n.text);
      }
      return;
    case NodeKind::qualifier:
      out_ += n.text;
      return;
    case NodeKind::number:
      out_ += n.text;
      return;
    case NodeKind::text:
      appendQuoted(out_, n.text, '\'');
      return;
    case NodeKind::call: {
      std::string_view format;
      // Item 0 is the part already turned into `format`, and item 1 is the date expression:
      // DATE_PART('month', sold) keys as strftime('%m', sold).
      if (fold_ && isDatePartCall(tree_, id, format)) {
        out_ += "strftime('";
        out_ += format;
        out_ += "', ";
        expr(tree_.listItem(n, 1));
        out_ += ')';
        return;
      }
      name(n.text);
      out_ += '(';
      if (n.has(kDistinct)) out_ += "DISTINCT ";
      list(n, 0, &Printer::expr);
      out_ += ')';
      return;
    }
    case NodeKind::negate:
      out_ += '-';
      operand(n.a);
      return;
    case NodeKind::binary:
      operand(n.a);
      out_ += ' ';
      out_ += kBinaryOps[n.op];
      out_ += ' ';
      operand(n.b);
      return;
    case NodeKind::case_when:
      out_ += "CASE";
      // The list holds WHEN/THEN pairs in order; `i + 1 < list_count` stops before any unpaired
      // last item, and the ELSE sits in `b`.
      for (uint32_t i = 0; i + 1 < n.list_count; i += 2) {
        out_ += " WHEN ";
        condition(tree_.listItem(n, i));
        out_ += " THEN ";
        expr(tree_.listItem(n, i + 1));
      }
      if (n.b != kNoNode) {
        out_ += " ELSE ";
        expr(n.b);
      }
      out_ += " END";
      return;
    case NodeKind::cast:
      out_ += "CAST(";
      expr(n.a);
      out_ += " AS ";
      name(n.text);
      // Type parameters follow the type name when present, as in CAST(x AS DECIMAL(10, 2)).
      if (n.list_count > 0) {
        out_ += '(';
        list(n, 0, &Printer::expr);
        out_ += ')';
      }
      out_ += ')';
      return;
    case NodeKind::extract:
      out_ += "EXTRACT(";
      name(n.text);
      out_ += " FROM ";
      expr(n.a);
      out_ += ')';
      return;
    case NodeKind::is_null:
      operand(n.a);
      out_ += n.has(kNegated) ? " IS NOT NULL" : " IS NULL";
      return;
    case NodeKind::value:
      value(id);
      return;
    // Condition kinds such as compare or logical_and go to `condition`, which in turn sends the
    // kinds it lacks back here.
    default:
      condition(id);
      return;
  }
}

void Printer::condition(NodeId id) {
  const Node& n = tree_[id];
  // Nested AND/OR terms are parenthesised, so `a AND (b OR c)` keeps its grouping when read back.
  const auto term = [&](NodeId t) {
    const NodeKind k = tree_[t].kind;
    const bool wrap = k == NodeKind::logical_and || k == NodeKind::logical_or;
    if (wrap) out_ += '(';
    condition(t);
    if (wrap) out_ += ')';
  };
  // Puts " NOT" before the keyword when the node is negated, giving " NOT BETWEEN " or " NOT IN
  // (".
  const auto negated = [&](std::string_view word) {
    if (n.has(kNegated)) out_ += " NOT";
    out_ += word;
  };
  switch (n.kind) {
    case NodeKind::logical_and:
    case NodeKind::logical_or:
      for (uint32_t i = 0; i < n.list_count; ++i) {
        if (i > 0) out_ += n.kind == NodeKind::logical_and ? " AND " : " OR ";
        term(tree_.listItem(n, i));
      }
      return;
    case NodeKind::logical_not:
      out_ += "NOT ";
      term(n.a);
      return;
    case NodeKind::compare:
      operand(n.a);
      out_ += ' ';
      out_ += kCompareOps[n.op];
      out_ += ' ';
      value(n.b);
      return;
    case NodeKind::between:
      operand(n.a);
      negated(" BETWEEN ");
      value(n.b);
      out_ += " AND ";
      value(n.c);
      return;
    case NodeKind::in_list:
      operand(n.a);
      negated(" IN (");
      list(n, 0, &Printer::value);
      out_ += ')';
      return;
    case NodeKind::in_subquery:
      operand(n.a);
      // Only a placeholder is written; the subquery's own records are not printed.
      negated(" IN (SELECT)");
      return;
    case NodeKind::like:
      operand(n.a);
      negated(n.has(kIlike) ? " ILIKE " : " LIKE ");
      value(n.b);
      return;
    case NodeKind::is_null:
      operand(n.a);
      out_ += n.has(kNegated) ? " IS NOT NULL" : " IS NULL";
      return;
    case NodeKind::value:
      value(id);
      return;
    default:
      expr(id);
      return;
  }
}

// A stdin source is written bare as the word it holds; a file path is single-quoted with its
// quotes doubled. The alias goes after AS without quotes.
void printTable(std::string& out, const std::string& path, bool is_stdin, const std::string& alias) {
  if (is_stdin) {
    out += path;
  } else {
    appendQuoted(out, path, '\'');
  }
  if (!alias.empty()) {
    out += " AS ";
    out += alias;
  }
}

bool sameNode(const SyntaxTree& ta, NodeId a, const SyntaxTree& tb, NodeId b) {
  // Two absent nodes are equal, and an absent node never equals a present one.
  if (a == kNoNode || b == kNoNode) return a == b;
  const Node& x = ta[a];
  const Node& y = tb[b];
  // kUnspaced records only how the statement was spelt, so it is masked out; every other flag must
  // match.
  constexpr uint16_t kSpelling = kUnspaced;
  if (x.kind != y.kind || x.op != y.op || (x.flags & ~kSpelling) != (y.flags & ~kSpelling) ||
      x.text != y.text || x.list_count != y.list_count)
    return false;
  if (!sameNode(ta, x.a, tb, y.a) || !sameNode(ta, x.b, tb, y.b) || !sameNode(ta, x.c, tb, y.c))
    return false;
  // Children are compared in the same order on both sides, so equal list counts keep the indexes
  // in range.
  for (uint32_t i = 0; i < x.list_count; ++i)
    if (!sameNode(ta, ta.listItem(x, i), tb, tb.listItem(y, i))) return false;
  return true;
}

}  // namespace

std::string expressionKey(const SyntaxTree& tree, NodeId id, std::string_view dropped) {
  std::string out;
  Printer(tree, out, dropped).expr(id);
  return out;
}

std::string printExpression(const SyntaxTree& tree, NodeId id) {
  std::string out;
  Printer(tree, out).expr(id);
  return out;
}

namespace {

// Whether the expression, printed, ends in a name of several words (one
// that no operand's parentheses close): the reader would take the name's
// last word for an alias after it.
bool endsInNameOfSeveralWords(const SyntaxTree& tree, NodeId id) {
  for (;;) {
    const Node& n = tree[id];
    if (n.kind == NodeKind::column) return n.has(kMultiWord);
    if (n.kind != NodeKind::binary && n.kind != NodeKind::negate) return false;
    id = n.kind == NodeKind::binary ? n.b : n.a;
    const NodeKind k = tree[id].kind;
    if (k == NodeKind::binary || k == NodeKind::negate || k == NodeKind::is_null) return false;
  }
}

}  // namespace

std::string printStatement(const ParsedQuery& q) {
  const SyntaxTree& tree = *q.tree;
  std::string out = "SELECT ";
  Printer p(tree, out);
  if (q.distinct) out += "DISTINCT ";
  if (q.select_star) out += '*';
  for (size_t i = 0; i < q.items.size(); ++i) {
    if (i > 0) out += ", ";
    // An item with an alias needs no parentheses, because its AS already ends the name.
    const bool wrap = !q.items[i].has_alias && endsInNameOfSeveralWords(tree, q.items[i].expr);
    if (wrap) out += '(';
    p.expr(q.items[i].expr);
    if (wrap) out += ')';
    if (q.items[i].has_alias) {
      out += " AS ";
      // Aliases are always double-quoted, so any alias reads back as one name.
      appendQuoted(out, q.items[i].alias, '"');
    }
  }
  out += " FROM ";
  printTable(out, q.source, q.from_stdin, q.from_alias);
  for (const JoinClause& join : q.joins) {
    out += " JOIN ";
    printTable(out, join.table, join.is_stdin, join.alias);
    out += " ON ";
    p.expr(join.left_key);
    out += " = ";
    p.expr(join.right_key);
  }
  if (q.where_node != kNoNode) {
    out += " WHERE ";
    p.condition(q.where_node);
  }
  for (size_t i = 0; i < q.group_keys.size(); ++i) {
    out += i == 0 ? " GROUP BY " : ", ";
    p.expr(q.group_keys[i]);
  }
  if (q.having_node != kNoNode) {
    out += " HAVING ";
    p.condition(q.having_node);
  }
  for (size_t i = 0; i < q.order_keys.size(); ++i) {
    out += i == 0 ? " ORDER BY " : ", ";
    p.expr(q.order_keys[i].expr);
    if (q.order_keys[i].descending) out += " DESC";
  }
  // A negative limit means no LIMIT clause.
  if (q.limit >= 0) {
    out += " LIMIT ";
    out += std::to_string(q.limit);
  }
  // OFFSET is printed whenever `has_offset` is set, whatever its value.
  if (q.has_offset) {
    out += " OFFSET ";
    out += std::to_string(q.offset);
  }
  return out;
}

bool sameExpression(const SyntaxTree& ta, NodeId a, const SyntaxTree& tb, NodeId b) {
  return sameNode(ta, a, tb, b);
}

bool sameStatement(const ParsedQuery& a, const ParsedQuery& b) {
  const SyntaxTree& ta = *a.tree;
  const SyntaxTree& tb = *b.tree;
  // Every scalar field and every list size is checked first, so the loops below index both
  // statements within range.
  if (a.distinct != b.distinct || a.select_star != b.select_star || a.source != b.source ||
      a.from_stdin != b.from_stdin || a.from_alias != b.from_alias || a.limit != b.limit ||
      a.offset != b.offset || a.has_offset != b.has_offset || a.items.size() != b.items.size() ||
      a.joins.size() != b.joins.size() || a.group_keys.size() != b.group_keys.size() ||
      a.order_keys.size() != b.order_keys.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (a.items[i].has_alias != b.items[i].has_alias || a.items[i].alias != b.items[i].alias ||
        !sameNode(ta, a.items[i].expr, tb, b.items[i].expr))
      return false;
  }
  for (size_t i = 0; i < a.joins.size(); ++i) {
    const JoinClause& x = a.joins[i];
    const JoinClause& y = b.joins[i];
    if (x.table != y.table || x.is_stdin != y.is_stdin || x.alias != y.alias ||
        !sameNode(ta, x.left_key, tb, y.left_key) || !sameNode(ta, x.right_key, tb, y.right_key))
      return false;
  }
  for (size_t i = 0; i < a.group_keys.size(); ++i)
    if (!sameNode(ta, a.group_keys[i], tb, b.group_keys[i])) return false;
  for (size_t i = 0; i < a.order_keys.size(); ++i) {
    if (a.order_keys[i].descending != b.order_keys[i].descending ||
        !sameNode(ta, a.order_keys[i].expr, tb, b.order_keys[i].expr))
      return false;
  }
  // WHERE and HAVING may be kNoNode, and two absent clauses count as equal.
  return sameNode(ta, a.where_node, tb, b.where_node) &&
         sameNode(ta, a.having_node, tb, b.having_node);
}

}  // namespace tavix
