#include "sql/statement_parser.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/number_rule.h"
#include "common/text.h"
#include "sql/condition_parser.h"
#include "sql/keyword_scan.h"
#include "sql/select_classify.h"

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

// A set operation is UNION, INTERSECT or EXCEPT between whitespace, outside
// single-quoted strings (parentheses do not matter).
bool hasSetOperation(std::string_view stmt) {
  return sql_scan::findOutsideQuotes(stmt, 0, [&](size_t p) {
           return isSpacedWordAt(stmt, p, "union") || isSpacedWordAt(stmt, p, "intersect") ||
                  isSpacedWordAt(stmt, p, "except");
         }) != npos;
}

// A sub-query is "(" then optional whitespace then the word "select",
// outside single-quoted strings: "(selection = 'x')" is a condition on a
// column. The one form accepted is a list sub-query: the word before the "("
// (whitespace skipped) is exactly IN.
bool hasRefusedSubquery(std::string_view stmt) {
  return sql_scan::findOutsideQuotes(stmt, 0, [&](size_t p) {
           if (stmt[p] != '(') return false;
           if (!sql_scan::startsWithWord(trimLeft(stmt.substr(p + 1)), "select")) return false;
           const size_t word_end = trimRight(stmt.substr(0, p)).size();
           size_t word_start = word_end;
           while (word_start > 0 && isIdentByte(stmt[word_start - 1])) --word_start;
           return !equalsIgnoreCase(stmt.substr(word_start, word_end - word_start), "in");
         }) != npos;
}

// Refuses a SQL comment and any text after a ";" outside quoted texts, and
// drops one final ";" from `stmt`. Comments are no part of the dialect, and
// a second statement after a ";" would otherwise be read into the last
// clause of the first. Single and double quotes both open a quoted text
// here, so a value or a path may hold "--", "/*" or ";".
Error takeStatementEnd(std::string_view& stmt) {
  const size_t at = sql_scan::findOutsideQuotes<sql_scan::Quotes::single_and_double>(
      stmt, 0, [&](size_t i) {
        const char next = i + 1 < stmt.size() ? stmt[i + 1] : '\0';
        return stmt[i] == ';' || (stmt[i] == '-' && next == '-') ||
               (stmt[i] == '/' && next == '*');
      });
  if (at == npos) return Error::ok;
  if (stmt[at] != ';' || !trim(stmt.substr(at + 1)).empty()) return Error::InvalidQuery;
  stmt = trimRight(stmt.substr(0, at));
  return Error::ok;
}

// The SELECT keyword: the first "select" (any case) that starts a word and
// is followed by whitespace. The text before it is not read.
size_t findSelectKeyword(std::string_view stmt) {
  for (size_t p = 0; p + 6 < stmt.size(); ++p) {
    const bool starts_word = p == 0 || !isIdentByte(stmt[p - 1]);
    if (starts_word && isSpace(stmt[p + 6]) && sql_scan::matchKeyword(stmt, p, "select") != npos)
      return p;
  }
  return npos;
}

// LEFT, RIGHT, OUTER, FULL and CROSS joins, with any whitespace between the
// words; a plain search without word boundaries.
bool hasRefusedJoinType(std::string_view rest) {
  for (std::string_view keyword :
       {"left join", "right join", "outer join", "full join", "full outer join", "cross join"}) {
    if (containsKeywordOutsideQuotes(rest, keyword)) return true;
  }
  return false;
}

// The FROM keyword: the first "from" at depth 0 outside quotes, scanning from
// `from`, with whitespace before it and whitespace or the end after it.
size_t findFromKeyword(std::string_view stmt, size_t from) {
  return sql_scan::findAtTopLevel(stmt, from, [&](size_t p) {
    if (p == 0) return false;
    const size_t end = sql_scan::matchKeyword(stmt, p, "from");
    return end != npos && sql_scan::standsAlone(stmt, p, end);
  });
}

Error parseSelectList(std::string_view text, ParsedQuery& q) {
  if (startsWithIgnoreCase(text, "distinct") && (text.size() == 8 || isSpace(text[8]))) {
    q.distinct = true;
    text = trim(text.substr(8));
  }
  if (text == "*") {
    q.select_star = true;
    return Error::ok;
  }
  q.select_items = splitTopLevelCommas(text);
  // Empty pieces are dropped ("SELECT a,, b" selects a and b), but a list
  // with no item at all ("SELECT FROM t", "SELECT , FROM t") would answer
  // rows without columns.
  if (q.select_items.empty()) return Error::InvalidQuery;
  return Error::ok;
}

// Whether the statement has result rows that HAVING can test: groups of a
// GROUP BY, the one row of aggregates, or the groups that SELECT DISTINCT
// over plain columns of one table is answered with. Any other statement
// would skip its HAVING and answer every row.
bool havingHasRowsToTest(const ParsedQuery& q) {
  if (!q.group_by.empty()) return true;
  for (const std::string& item : q.select_items)
    if (isAggregateExpr(item)) return true;
  return q.distinct && !q.select_star && q.joins.empty() && !selectHasScalarExprs(q);
}

// The clause keywords that end a FROM reference or an ON text. HAVING is
// one of them: a whole-table aggregate may carry it without GROUP BY, and
// read as part of an alias or a key column it would only make the statement
// fail.
constexpr std::string_view kReferenceEnds[] = {"WHERE", "GROUP BY", "HAVING", "ORDER BY", "LIMIT",
                                               "OFFSET"};

// The smallest position in [0, `limit`) of `text` of a clause keyword that
// ends a FROM reference or an ON text, or npos. Only whole words count:
// `b.k_limit` and `b.order_id` are column names. One scan for all the
// keywords, stopped at `limit`, so that the ON texts of a long chain of
// joins are each read once.
size_t findReferenceEnd(std::string_view text, size_t limit = npos) {
  return sql_scan::findAtTopLevelBefore(text, 0, limit, [&](size_t p) {
    for (std::string_view k : kReferenceEnds) {
      const size_t end = sql_scan::matchKeyword(text, p, k);
      if (end != npos && sql_scan::standsAlone(text, p, end)) return true;
    }
    return false;
  });
}

// Splits an ON text at its first usable "=" into lower-cased key columns.
Error splitJoinCondition(std::string_view on, JoinClause& join) {
  if (on.empty() || (on.size() == 1 && on[0] != '=')) return Error::InvalidJoinSyntax;
  size_t eq = npos;
  if (on[0] == '=') {
    eq = 0;
  } else {
    for (size_t i = 1; i < on.size(); ++i) {
      if (on[i] == '=' && on[i - 1] != '!' && on[i - 1] != '<' && on[i - 1] != '>') {
        eq = i;
        break;
      }
    }
    if (eq == npos) return Error::InvalidJoinSyntax;
  }
  join.left_column = toLowerCopy(trim(on.substr(0, eq)));
  join.right_column = toLowerCopy(trim(on.substr(eq + 1)));
  return Error::ok;
}

// Reads the FROM table and every INNER JOIN of `rest` (the text after FROM);
// `keyword` is the first join keyword. `clauses` receives the text after the
// last ON condition.
Error parseJoins(std::string_view rest, KeywordSpan keyword, ParsedQuery& q,
                 std::string_view& clauses) {
  std::string from_alias;
  TAVIX_TRY(parseTableRef(trim(rest.substr(0, keyword.start)), q.source, from_alias));
  const std::string* left_alias = &from_alias;
  size_t pos = keyword.end;
  for (;;) {
    const std::string_view after = trimLeft(rest.substr(pos));
    // A quoted path may hold " on ": only an ON outside quotes counts.
    KeywordSpan on;
    on.start = sql_scan::findOutsideQuotes(after, 0, [&](size_t p) {
      on.end = sql_scan::matchKeyword(after, p, " on ");
      return on.end != npos;
    });
    if (on.start == npos) return Error::InvalidJoinSyntax;
    const std::string_view condition = after.substr(on.end);
    const std::optional<KeywordSpan> next = findJoinKeyword(condition);
    // A join keyword after the first clause keyword belongs to that clause,
    // so only the text before the next join keyword is searched.
    const size_t clause_at = findReferenceEnd(condition, next ? next->start : npos);
    const bool ends_at_join = next && clause_at == npos;
    const size_t end = ends_at_join ? next->start : std::min(clause_at, condition.size());

    JoinClause join;
    TAVIX_TRY(parseTableRef(trim(after.substr(0, on.start)), join.table, join.alias));
    TAVIX_TRY(splitJoinCondition(trim(condition.substr(0, end)), join));
    join.left_alias = *left_alias;
    q.joins.push_back(std::move(join));
    left_alias = &q.joins.back().alias;
    if (!ends_at_join) {
      clauses = condition.substr(end);
      return Error::ok;
    }
    pos = static_cast<size_t>(condition.data() - rest.data()) + next->end;
  }
}

// Whether a word of an ORDER BY key may only end it: ASC and DESC, and
// NULLS, which starts the NULLS FIRST / NULLS LAST the dialect lacks.
bool isKeyEndingWord(std::string_view word) noexcept {
  return equalsIgnoreCase(word, "asc") || equalsIgnoreCase(word, "desc") ||
         equalsIgnoreCase(word, "nulls");
}

// Whether `word` is an ORDER BY direction; sets `descending` for DESC.
bool isDirection(std::string_view word, bool& descending) noexcept {
  descending = equalsIgnoreCase(word, "desc");
  return descending || equalsIgnoreCase(word, "asc");
}

// An ORDER BY key written in double quotes (`"My total" DESC`): the text
// inside them, blanks and all, then at most one direction word.
Error parseQuotedOrderKey(std::string_view key, OrderByItem& out) {
  const size_t close = key.find('"', 1);
  if (close == npos) return Error::OrderByColumnNotFound;
  const std::string_view rest = trim(key.substr(close + 1));
  bool descending = false;
  if (!rest.empty() && !isDirection(rest, descending)) return Error::OrderByColumnNotFound;
  out.column = toLowerCopy(key.substr(1, close - 1));
  out.descending = descending;
  return Error::ok;
}

// Reads one ORDER BY key: the key and at most one direction word, ASC or
// DESC, as its last top-level word. A direction or NULLS word anywhere
// after the key's first word (`id DESC garbage`, `id DESC NULLS FIRST`,
// `id ASC DESC`) is refused with OrderByColumnNotFound: the key would
// otherwise be read without them. Any other trailing word stays part of the
// key, which then names no column unless a header name holds it. A key
// written in double quotes names the label or column inside them.
Error parseOrderKey(std::string_view piece, OrderByItem& out) {
  std::string_view key = trim(piece);
  if (!key.empty() && key.front() == '"') return parseQuotedOrderKey(key, out);
  size_t last_space = npos;
  sql_scan::findAtTopLevel(key, 0, [&](size_t p) {
    if (isSpace(key[p])) last_space = p;
    return false;
  });
  bool descending = false;
  if (last_space != npos && isDirection(key.substr(last_space + 1), descending))
    key = trimRight(key.substr(0, last_space));
  const size_t misplaced = sql_scan::findAtTopLevel(key, 0, [&](size_t p) {
    if (p == 0 || !isSpace(key[p - 1]) || !isIdentByte(key[p])) return false;
    size_t end = p;
    while (end < key.size() && isIdentByte(key[end])) ++end;
    return sql_scan::standsAlone(key, p, end) && isKeyEndingWord(key.substr(p, end - p));
  });
  if (misplaced != npos) return Error::OrderByColumnNotFound;
  out.column = toLowerCopy(key);
  out.descending = descending;
  return Error::ok;
}

// Splits ORDER BY text into keys at its top-level commas, as GROUP BY is
// split, so that a key repeating a select item with commas inside
// (`substr(city, 1, 1)`) stays one key, and reads each key. Empty pieces add
// no key; an ORDER BY without any key is OrderByColumnNotFound.
Error parseOrderBy(std::string_view text, OrderByClause& order) {
  const std::vector<std::string> pieces = splitTopLevelCommas(text);
  if (pieces.empty()) return Error::OrderByColumnNotFound;
  bool first = true;
  for (const std::string& piece : pieces) {
    OrderByItem key;
    TAVIX_TRY(parseOrderKey(piece, key));
    if (first) {
      order.primary_column = std::move(key.column);
      order.primary_descending = key.descending;
      first = false;
    } else {
      order.extra_keys.push_back(std::move(key));
    }
  }
  return Error::ok;
}

// One row of the clause table: a clause keyword and the keywords that may end
// its text.
struct ClauseRule {
  std::string_view keyword;
  std::string_view ends[5];
};

// In processing order: of two faulty clauses, the earlier row's error wins.
constexpr ClauseRule kClauseRules[] = {
    {"WHERE", {"GROUP BY", "HAVING", "ORDER BY", "LIMIT", "OFFSET"}},
    {"GROUP BY", {"HAVING", "ORDER BY", "LIMIT", "OFFSET"}},
    {"HAVING", {"ORDER BY", "LIMIT", "OFFSET"}},
    {"ORDER BY", {"LIMIT", "OFFSET"}},
    {"LIMIT", {"OFFSET"}},
    {"OFFSET", {"LIMIT"}},
};

// Finds the clause of `rule` in `clauses`: its text runs from after the
// keyword to the nearest end keyword found after it, trimmed.
bool findClause(std::string_view clauses, const ClauseRule& rule, std::string_view& text) {
  const std::optional<KeywordSpan> at = findClauseKeywordSpan(clauses, rule.keyword);
  if (!at) return false;
  const std::string_view tail = clauses.substr(at->end);
  size_t end = tail.size();
  for (std::string_view e : rule.ends) {
    if (!e.empty()) end = std::min(end, findClauseKeyword(tail, e));
  }
  text = trim(tail.substr(0, end));
  return true;
}

Error parseWindowValue(std::string_view text, Error negative_error, int32_t& out) {
  int32_t value = 0;
  TAVIX_TRY(parseInteger(text, value));
  if (value < 0) return negative_error;
  out = value;
  return Error::ok;
}

Error parseClauses(std::string_view clauses, ParsedQuery& q) {
  std::string_view text;
  if (findClause(clauses, kClauseRules[0], text)) {
    TAVIX_TRY(parseCondition(text, q.where));
    q.has_where = true;
  }
  if (findClause(clauses, kClauseRules[1], text)) {
    // A GROUP BY without a key would answer as if it were not written.
    q.group_by = splitTopLevelCommas(text);
    if (q.group_by.empty()) return Error::InvalidQuery;
  }
  if (findClause(clauses, kClauseRules[2], text)) {
    // A HAVING value may name an aggregate: its compiler refuses a second
    // one by name.
    TAVIX_TRY(parseCondition(text, q.having, BareCalls::kept));
    q.has_having = true;
  }
  if (findClause(clauses, kClauseRules[3], text)) {
    TAVIX_TRY(parseOrderBy(text, q.order_by));
    q.has_order_by = true;
  }
  if (findClause(clauses, kClauseRules[4], text))
    TAVIX_TRY(parseWindowValue(text, Error::NegativeLimitNotAllowed, q.limit));
  if (findClause(clauses, kClauseRules[5], text))
    TAVIX_TRY(parseWindowValue(text, Error::NegativeOffsetNotAllowed, q.offset));
  return Error::ok;
}

Error parseStatement(std::string_view sql, ParsedQuery& q) {
  std::string_view stmt = trim(sql);
  TAVIX_TRY(takeStatementEnd(stmt));
  if (hasSetOperation(stmt)) return Error::UnsupportedSetOperation;
  if (hasRefusedSubquery(stmt)) return Error::SubqueriesNotSupported;

  const size_t select_at = findSelectKeyword(stmt);
  if (select_at == npos) return Error::InvalidQuery;
  const size_t list_start = select_at + 6;
  const size_t from_at = findFromKeyword(stmt, list_start);
  if (from_at == npos) return Error::InvalidQuery;
  TAVIX_TRY(parseSelectList(trim(stmt.substr(list_start, from_at - list_start)), q));

  const std::string_view rest = stmt.substr(from_at + 4);
  if (hasRefusedJoinType(rest)) return Error::UnsupportedJoinType;

  const std::optional<KeywordSpan> join = findJoinKeyword(rest);
  if (join) {
    std::string_view clauses;
    TAVIX_TRY(parseJoins(rest, *join, q, clauses));
    return parseClauses(clauses, q);
  }

  const size_t ref_end = std::min(rest.size(), findReferenceEnd(rest));
  std::string table;
  std::string alias;
  TAVIX_TRY(parseTableRef(trim(rest.substr(0, ref_end)), table, alias));
  q.source = std::string(stripMatchingQuotes(table));
  if (alias.empty()) return parseClauses(rest, q);
  // A single table's alias is only a prefix to drop: `t.x` means `x`.
  for (std::string& item : q.select_items) item = stripAliasPrefixes(item, alias);
  return parseClauses(stripAliasPrefixes(rest, alias), q);
}

}  // namespace

Error parseQuery(std::string_view sql, ParsedQuery& out) {
  try {
    ParsedQuery q;
    TAVIX_TRY(parseStatement(sql, q));
    if (q.has_having && !havingHasRowsToTest(q)) return Error::InvalidQuery;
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
