#include "sql/select_classify.h"

#include <new>

#include "common/text.h"
#include "sql/aggregate_names.h"
#include "sql/keyword_scan.h"
#include "sql/select_item.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isAggregateName(std::string_view name) noexcept { return findAggregateName(name) != nullptr; }

// A CASE is an aggregate when an aggregate call starts an identifier before
// its first " then ": CASE WHEN sum(a) > 1 THEN ... counts, while an
// aggregate after THEN does not.
bool caseCallsAggregate(std::string_view text) noexcept {
  const std::optional<KeywordSpan> then_span = sql_scan::findKeyword(text, " then ");
  if (!then_span) return false;
  const size_t then_at = then_span->start;
  for (size_t p = 0; p < then_at; ++p) {
    if (p > 0 && isIdentByte(text[p - 1])) continue;
    for (const AggregateName& a : kAggregateNames) {
      const size_t end = p + a.name.size();
      if (end < then_at && text[end] == '(' && startsWithIgnoreCase(text.substr(p), a.name))
        return true;
    }
  }
  return false;
}

// Calls that leave an item uncomputed: an aggregate in any case (the
// aggregating executors take it), count_distinct in any case (no function:
// the item is read as a column name) and round in any case (SELECT
// DISTINCT over it is answered as a GROUP BY with round keys, however the
// name is written).
bool isUncomputedCall(std::string_view name) noexcept {
  return isAggregateName(name) || equalsIgnoreCase(name, "count_distinct") ||
         equalsIgnoreCase(name, "round");
}

bool isComputedItem(std::string_view item) noexcept {
  const std::string_view e = trim(splitSelectAlias(item).expression);
  if (e.size() > 4 && startsWithIgnoreCase(e, "case") && isSpace(e[4])) return true;
  if (sql_scan::findKeyword(e, " is null") || sql_scan::findKeyword(e, " is not null"))
    return true;
  const size_t paren = e.find('(');
  if (paren == npos) return false;
  const std::string_view name = trim(e.substr(0, paren));
  if (name.empty()) return false;
  if (isUncomputedCall(name)) return false;
  if (startsWithIgnoreCase(name, "case")) return false;
  return true;
}

// The STRFTIME format of a DATE_PART part, or empty for an unknown part.
std::string_view datePartFormat(std::string_view part) noexcept {
  static constexpr struct {
    std::string_view part;
    std::string_view format;
  } kFormats[] = {
      {"year", "%Y"}, {"month", "%m"},  {"day", "%d"},
      {"hour", "%H"}, {"minute", "%M"}, {"second", "%S"},
  };
  for (const auto& f : kFormats)
    if (equalsIgnoreCase(part, f.part)) return f.format;
  return {};
}

// Rewrites the first DATE_PART of `item`; returns false when it has none in
// the recognised form: a quoted part, then a comma, with only blanks around
// the part. The ")" taken is the first one after "DATE_PART(".
bool rewriteOneDatePart(std::string& item) {
  constexpr std::string_view kCall = "date_part(";
  const std::string_view text = item;
  const size_t call = findIgnoreCase(text, kCall);
  if (call == npos) return false;
  const size_t args_start = call + kCall.size();
  if (args_start >= text.size()) return false;
  const size_t close = text.find(')', args_start);
  if (close == npos) return false;
  const std::string_view args = text.substr(args_start, close - args_start);
  const size_t q1 = args.find('\'');
  if (q1 == npos) return false;
  const size_t q2 = args.find('\'', q1 + 1);
  if (q2 == npos) return false;
  const size_t comma = args.find(',', q2 + 1);
  if (comma == npos) return false;
  // Only blanks may stand around the quoted part: `date_part('month' x, d)`
  // is no DATE_PART, rather than the month of d.
  if (!trim(args.substr(0, q1)).empty() || !trim(args.substr(q2 + 1, comma - q2 - 1)).empty())
    return false;
  const std::string_view format = datePartFormat(trim(args.substr(q1 + 1, q2 - q1 - 1)));
  if (format.empty()) return false;
  const std::string_view value = trim(args.substr(comma + 1));
  std::string rewritten;
  rewritten.reserve(text.size() + 8);
  rewritten.append(text.substr(0, call));
  rewritten.append("STRFTIME('");
  rewritten.append(format);
  rewritten.append("', ");
  rewritten.append(value);
  rewritten.push_back(')');
  rewritten.append(text.substr(close + 1));
  item = std::move(rewritten);
  return true;
}

}  // namespace

bool callsAggregate(const SyntaxTree& tree, NodeId id) noexcept {
  bool found = false;
  forEachNode(tree, id, [&](NodeId at) {
    const Node& n = tree[at];
    if (n.kind == NodeKind::call && findAggregateName(n.text) != nullptr) found = true;
  });
  return found;
}

bool isConstantExpression(const SyntaxTree& tree, NodeId id) noexcept {
  bool constant = true;
  forEachNode(tree, id, [&](NodeId at) {
    const Node& n = tree[at];
    if (n.kind == NodeKind::column || n.kind == NodeKind::star ||
        (n.kind == NodeKind::call && findAggregateName(n.text) != nullptr))
      constant = false;
  });
  return constant;
}

SelectForms describeSelectList(const ParsedQuery& query) noexcept {
  SelectForms forms;
  if (query.select_star || !query.tree) return forms;
  const SyntaxTree& tree = *query.tree;
  for (const SelectItem& item : query.items) {
    const Node& n = tree[item.expr];
    if (callsAggregate(tree, item.expr)) {
      ++forms.aggregates;
    } else if (isConstantExpression(tree, item.expr)) {
      ++forms.constants;
    }
    if (n.kind == NodeKind::column || n.kind == NodeKind::star) continue;
    forms.computed = true;
    const bool round = n.kind == NodeKind::call && equalsIgnoreCase(n.text, "round");
    if (!round && !callsAggregate(tree, item.expr)) forms.scalar_exprs = true;
  }
  return forms;
}

bool isAggregateExpr(std::string_view item) noexcept {
  std::string_view text = splitSelectAlias(item).expression;
  for (RoundCall r = unwrapRoundCall(text); r.present; r = unwrapRoundCall(text)) text = r.inner;
  const std::string_view t = trim(text);
  if (startsWithIgnoreCase(t, "case")) return caseCallsAggregate(text);
  const size_t paren = text.find('(');
  if (paren == npos) return false;
  const std::string_view name = trim(text.substr(0, paren));
  return isAggregateName(name);
}

bool selectHasScalarExprs(const ParsedQuery& query) noexcept {
  if (query.select_star) return false;
  for (const std::string& item : query.select_items)
    if (isComputedItem(item)) return true;
  return false;
}

Error rewriteDatePart(std::vector<std::string>& items) {
  try {
    for (std::string& item : items) rewriteOneDatePart(item);
    return Error::ok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace tavix
