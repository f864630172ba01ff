#include "sql/statement_parser.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/number_rule.h"
#include "common/text.h"
#include "sql/condition_parser.h"
#include "sql/keyword_scan.h"
#include "sql/parser.h"
#include "sql/select_classify.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

using sql_scan::npos;

// True when `word` (any case) stands at `pos` with a whitespace byte before
// and after it.
bool isSpacedWordAt(std::string_view text, size_t pos, std::string_view word) noexcept {
  if (pos == 0 || !isSpace(text[pos - 1])) return false;
  const size_t end = sql_scan::matchKeyword(text, pos, word);
  return end != npos && end < text.size() && isSpace(text[end]);
}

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

// The texts and condition trees the executors read, made from the
// records the grammar built: each text is the statement as written, the
// table qualifiers of a single table dropped.
class LegacyFields {
 public:
  LegacyFields(ParsedQuery& q) : q_(q), tree_(*q.tree) {
    if (q.joins.empty() && !q.from_alias.empty()) strip_.push_back(q.from_alias);
  }

  Error fill() {
    for (const SelectItem& item : q_.items) q_.select_items.push_back(spanText(item.expr, item.begin, item.end));
    q_.select_star = q_.select_star || false;
    for (NodeId key : q_.group_keys) q_.group_by.push_back(spanText(key));
    if (q_.where_node != kNoNode) {
      TAVIX_TRY(convert(q_.where_node, q_.where));
      q_.has_where = true;
    }
    if (q_.having_node != kNoNode) {
      TAVIX_TRY(convert(q_.having_node, q_.having));
      q_.has_having = true;
    }
    if (!q_.order_keys.empty()) {
      q_.has_order_by = true;
      for (size_t i = 0; i < q_.order_keys.size(); ++i) {
        OrderByItem item{orderKeyText(q_.order_keys[i].expr), q_.order_keys[i].descending};
        if (i == 0) {
          q_.order_by.primary_column = std::move(item.column);
          q_.order_by.primary_descending = item.descending;
        } else {
          q_.order_by.extra_keys.push_back(std::move(item));
        }
      }
    }
    for (JoinClause& join : q_.joins) {
      join.left_column = toLowerCopy(trim(tree_.spanText(join.left_key)));
      join.right_column = toLowerCopy(trim(tree_.spanText(join.right_key)));
    }
    return Error::ok;
  }

 private:
  // The span as written, a single table's qualifiers dropped and each
  // double-quoted name written as the name it stands for.
  std::string spanText(NodeId root, uint32_t begin, uint32_t end) const {
    std::vector<std::pair<uint32_t, uint32_t>> names;  // quoted names: node begin, node id
    forEachNode(tree_, root, [&](NodeId id) {
      const Node& n = tree_[id];
      if (n.kind == NodeKind::column && n.has(kQuoted)) names.emplace_back(n.begin, id);
    });
    std::vector<std::string_view> aliases(strip_.begin(), strip_.end());
    if (names.empty()) return textWithoutQualifiers(tree_, root, begin, end, aliases);
    std::sort(names.begin(), names.end());
    std::string out;
    uint32_t at = begin;
    for (const auto& [start, id] : names) {
      const Node& n = tree_[id];
      if (start < at) continue;
      out += textWithoutQualifiers(tree_, root, at, start, aliases);
      if (n.a != kNoNode) {
        const std::string_view q = tree_[n.a].text;
        const bool strip = std::any_of(aliases.begin(), aliases.end(),
                                       [&](std::string_view a) { return equalsIgnoreCase(a, q); });
        if (!strip) out += std::string(q) + ".";
      }
      out += n.text;
      at = n.end;
    }
    out += textWithoutQualifiers(tree_, root, at, end, aliases);
    return out;
  }
  std::string spanText(NodeId id) const { return spanText(id, tree_[id].begin, tree_[id].end); }
  std::string columnText(NodeId id) const { return toLowerCopy(trim(spanText(id))); }

  std::string orderKeyText(NodeId id) const {
    const Node& n = tree_[id];
    if (n.kind == NodeKind::column && n.has(kQuoted)) return toLowerCopy(n.text);
    return columnText(id);
  }

  // The text a value stands for; a call (a HAVING value) as written.
  std::string valueText(NodeId id) const {
    const Node& n = tree_[id];
    if (n.kind == NodeKind::value) return std::string(n.text);
    return std::string(tree_.spanText(n));
  }

  static std::optional<double> numberOf(std::string_view s) noexcept {
    double v;
    if (parseNumber(s, v) != Error::ok) return std::nullopt;
    return v;
  }

  // A literal argument read as one value: a text, a number or a bare word.
  std::optional<std::string_view> literalOf(NodeId id) const {
    const Node& n = tree_[id];
    if (n.kind == NodeKind::text || n.kind == NodeKind::number) return n.text;
    if (n.kind == NodeKind::column && n.a == kNoNode && !n.has(kMultiWord)) return n.text;
    return std::nullopt;
  }

  Error dateLeaf(const Node& test, const Node& left, ConditionNode& out) {
    ConditionNode node;
    node.kind = ConditionKind::date_function;
    DateFunctionLeaf& leaf = node.date;
    leaf.op = static_cast<ComparisonOp>(test.op);
    if (parseNumber(tree_[test.b].text, leaf.literal) != Error::ok ||
        tree_[test.b].kind != NodeKind::value)
      return Error::InvalidExpression;
    if (left.kind == NodeKind::extract) {
      leaf.function = "extract";
      leaf.unit = std::string(left.text);
      leaf.column = columnText(left.a);
    } else {
      leaf.function = toLowerCopy(left.text);
      if (left.list_count != 3) return Error::InvalidExpression;
      const std::optional<std::string_view> unit = literalOf(tree_.listItem(left, 0));
      if (!unit) return Error::InvalidExpression;
      leaf.unit = std::string(*unit);
      if (leaf.function == "datediff") {
        leaf.column = columnText(tree_.listItem(left, 1));
        leaf.column2 = columnText(tree_.listItem(left, 2));
      } else {
        const NodeId amount = tree_.listItem(left, 1);
        if (parseInteger(tree_.spanText(amount), leaf.amount) != Error::ok)
          return Error::InvalidExpression;
        leaf.column = columnText(tree_.listItem(left, 2));
      }
    }
    out = std::move(node);
    return Error::ok;
  }

  Error moduloLeaf(const Node& test, const Node& left, ConditionNode& out) {
    // `column % m op v`: m a number other than 0 and v a number.
    const Node& m = tree_[left.b];
    double modulus = 0;
    if (m.kind != NodeKind::number || parseNumber(m.text, modulus) != Error::ok || modulus == 0)
      return Error::InvalidExpression;
    const Node& v = tree_[test.b];
    if (v.kind != NodeKind::value || !isNumber(v.text)) return Error::InvalidExpression;
    ConditionNode node;
    node.comparison.column = columnText(left.a);
    node.comparison.value = std::string(v.text);
    node.comparison.modulus = modulus;
    node.comparison.op = static_cast<ComparisonOp>(test.op);
    out = std::move(node);
    return Error::ok;
  }

  Error leaf(NodeId id, ConditionNode& out) {
    const Node& n = tree_[id];
    const Node& left = tree_[n.a];
    ConditionNode node;
    ComparisonLeaf& leaf = node.comparison;
    switch (n.kind) {
      case NodeKind::compare: {
        if (left.kind == NodeKind::extract ||
            (left.kind == NodeKind::call &&
             (equalsIgnoreCase(left.text, "datediff") || equalsIgnoreCase(left.text, "dateadd"))))
          return dateLeaf(n, left, out);
        if (left.kind == NodeKind::binary && left.op == static_cast<uint8_t>(BinaryOp::modulo))
          return moduloLeaf(n, left, out);
        leaf.column = columnText(n.a);
        leaf.value = valueText(n.b);
        leaf.value_number = numberOf(leaf.value);
        leaf.op = static_cast<ComparisonOp>(n.op);
        break;
      }
      case NodeKind::between:
        leaf.column = columnText(n.a);
        leaf.value = valueText(n.b);
        leaf.value_number = numberOf(leaf.value);
        leaf.upper = valueText(n.c);
        leaf.upper_number = numberOf(leaf.upper);
        leaf.op = ComparisonOp::between;
        break;
      case NodeKind::in_list:
        leaf.column = columnText(n.a);
        for (uint32_t i = 0; i < n.list_count; ++i)
          leaf.in_list.push_back(valueText(tree_.listItem(n, i)));
        leaf.negated = n.has(kNegated);
        out = std::move(node);
        return Error::ok;
      case NodeKind::in_subquery:
        leaf.column = columnText(n.a);
        leaf.subquery = "select";
        leaf.negated = n.has(kNegated);
        out = std::move(node);
        return Error::ok;
      case NodeKind::like:
        leaf.column = columnText(n.a);
        leaf.value = valueText(n.b);
        leaf.op = n.has(kIlike) ? ComparisonOp::ilike : ComparisonOp::like;
        break;
      case NodeKind::is_null:
        leaf.column = columnText(n.a);
        leaf.op = n.has(kNegated) ? ComparisonOp::is_not_null : ComparisonOp::is_null;
        out = std::move(node);
        return Error::ok;
      default:
        return Error::InvalidExpression;
    }
    if (n.has(kNegated)) {
      ConditionNode negation;
      negation.kind = ConditionKind::negation;
      negation.child = std::make_unique<ConditionNode>(std::move(node));
      out = std::move(negation);
      return Error::ok;
    }
    out = std::move(node);
    return Error::ok;
  }

  Error convert(NodeId id, ConditionNode& out) {
    const Node& n = tree_[id];
    if (n.kind == NodeKind::logical_not) {
      out.kind = ConditionKind::negation;
      out.child = std::make_unique<ConditionNode>();
      return convert(n.a, *out.child);
    }
    if (n.kind == NodeKind::logical_and || n.kind == NodeKind::logical_or) {
      // a OP b OP c is a OP (b OP c): the chain grows through its right side.
      ConditionNode* at = &out;
      for (uint32_t i = 0; i + 1 < n.list_count; ++i) {
        at->kind = ConditionKind::and_or;
        at->pair = std::make_unique<ConditionPair>();
        at->pair->is_or = n.kind == NodeKind::logical_or;
        TAVIX_TRY(convert(tree_.listItem(n, i), at->pair->left));
        at = &at->pair->right;
      }
      return convert(tree_.listItem(n, n.list_count - 1), *at);
    }
    return leaf(id, out);
  }

  ParsedQuery& q_;
  const SyntaxTree& tree_;
  std::vector<std::string> strip_;
};

}  // namespace

Error parseQuery(std::string_view sql, ParsedQuery& out) {
  try {
    ParsedQuery q;
    TAVIX_TRY(parseStatementTree(sql, q));
    TAVIX_TRY(LegacyFields(q).fill());
    if (q.having_node != kNoNode && !havingHasRowsToTest(q)) return Error::InvalidQuery;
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

Error parseTableRef(std::string_view text, std::string& table, std::string& alias) {
  const std::string_view t = trim(text);
  if (t.empty()) return Error::InvalidQuery;
  std::string_view name;
  std::string_view remainder;
  if (t[0] == '\'' || t[0] == '"') {
    // A quoted path runs to its closing quote, spaces and all. Single
    // quotes are removed here; double quotes stay for the caller to treat.
    const size_t close = t.find(t[0], 1);
    if (close == npos) return Error::InvalidQuery;
    name = t[0] == '\'' ? t.substr(1, close - 1) : t.substr(0, close + 1);
    remainder = t.substr(close + 1);
  } else {
    size_t end = 0;
    while (end < t.size() && !isSpace(t[end])) ++end;
    name = t.substr(0, end);
    remainder = t.substr(end);
  }
  remainder = trim(remainder);
  // A comma between tables is the old form of a cross join.
  if (remainder.find(',') != npos || (!remainder.empty() && name.ends_with(',')))
    return Error::UnsupportedJoinType;
  if (const size_t as_end = sql_scan::matchKeyword(remainder, 0, "as ");
      as_end != npos) {
    remainder = remainder.substr(as_end);
  } else if (equalsIgnoreCase(remainder, "as")) {
    return Error::InvalidQuery;
  }
  // At most one alias, one word: anything after it would be dropped.
  if (std::any_of(remainder.begin(), remainder.end(), [](char c) {
        return isSpace(c) || c == '\'' || c == '"' || c == '(' || c == ')';
      }))
    return Error::InvalidQuery;
  table = std::string(name);
  alias = toLowerCopy(remainder);
  return Error::ok;
}

std::vector<std::string> splitTopLevelCommas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma =
        sql_scan::findAtTopLevel(text, start, [&](size_t p) { return text[p] == ','; });
    const std::string_view piece = trim(text.substr(start, comma == npos ? npos : comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == npos) return pieces;
    start = comma + 1;
  }
}

std::string stripAliasPrefixes(std::string_view text, std::string_view alias) {
  return stripAliasPrefixes(text, std::span<const std::string_view>(&alias, 1));
}

TableAliases::TableAliases(std::span<const std::string_view> aliases) : aliases_(aliases) {
  for (size_t i = 0; i < aliases.size(); ++i) {
    const std::string_view alias = aliases[i];
    if (alias.empty()) continue;
    if (std::all_of(alias.begin(), alias.end(), [](char c) { return isIdentByte(c); })) {
      words_.try_emplace(toLowerCopy(alias), i);
      longest_word_ = std::max(longest_word_, alias.size());
    } else {
      others_.push_back(i);
    }
  }
}

size_t TableAliases::qualifierAt(std::string_view text, size_t p) const {
  size_t found = npos;
  // A word alias qualifies here only as the whole identifier before a ".".
  size_t end = p;
  while (end < text.size() && end - p <= longest_word_ && isIdentByte(text[end])) ++end;
  if (end > p && end - p <= longest_word_ && end + 1 < text.size() && text[end] == '.' &&
      (isAsciiLetter(text[end + 1]) || text[end + 1] == '_')) {
    const auto at = words_.find(toLowerCopy(text.substr(p, end - p)));
    if (at != words_.end()) found = at->second;
  }
  for (const size_t i : others_) {
    if (i >= found) break;
    const std::string_view alias = aliases_[i];
    const size_t dot = p + alias.size();
    if (dot + 1 < text.size() && startsWithIgnoreCase(text.substr(p), alias) && text[dot] == '.' &&
        (isAsciiLetter(text[dot + 1]) || text[dot + 1] == '_'))
      return i;
  }
  return found;
}

std::string stripAliasPrefixes(std::string_view text, const TableAliases& aliases) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\'') {
      const size_t end = sql_scan::skipQuoted(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (i == 0 || !isIdentByte(text[i - 1])) {
      const size_t alias = aliases.qualifierAt(text, i);
      if (alias != npos) {
        i += aliases[alias].size() + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string stripAliasPrefixes(std::string_view text, std::span<const std::string_view> aliases) {
  return stripAliasPrefixes(text, TableAliases(aliases));
}

std::optional<KeywordSpan> findJoinKeyword(std::string_view text) {
  const size_t join = sql_scan::findOutsideQuotes(
      text, 0, [&](size_t p) { return isSpacedWordAt(text, p, "join"); });
  // Only the first INNER JOIN is considered, and only when no plain JOIN
  // comes before it, so "a JOIN b ON ... INNER JOIN c ON ..." is read in
  // statement order.
  // An INNER JOIN holds a spaced JOIN, so only the text before `join` is
  // searched: a chain of plain joins is not read to its end at every join.
  size_t inner_end = npos;
  const size_t inner = sql_scan::findOutsideQuotes(text, 0, [&](size_t p) {
    if (p >= join) return true;
    inner_end = sql_scan::matchKeyword(text, p, "inner join");
    return inner_end != npos && inner_end < text.size() && isSpace(text[inner_end]);
  });
  if (inner != npos && inner < join && (inner == 0 || isSpace(text[inner - 1])))
    return KeywordSpan{inner, inner_end};
  if (join != npos) return KeywordSpan{join, join + 4};
  return std::nullopt;
}

std::optional<KeywordSpan> findClauseKeywordSpan(std::string_view text, std::string_view keyword) {
  size_t end = npos;
  const size_t at = sql_scan::findAtTopLevel(text, 0, [&](size_t p) {
    end = sql_scan::matchKeyword(text, p, keyword);
    return end != npos && sql_scan::standsAlone(text, p, end);
  });
  if (at == npos) return std::nullopt;
  return KeywordSpan{at, end};
}

size_t findClauseKeyword(std::string_view text, std::string_view keyword) {
  const std::optional<KeywordSpan> span = findClauseKeywordSpan(text, keyword);
  return span ? span->start : npos;
}

bool containsKeywordOutsideQuotes(std::string_view text, std::string_view keyword) {
  return sql_scan::findOutsideQuotes(text, 0, [&](size_t p) {
           return sql_scan::matchKeyword(text, p, keyword) != npos;
         }) != npos;
}

}  // namespace tavix
