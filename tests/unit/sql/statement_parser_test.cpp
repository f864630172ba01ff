#include "sql/statement_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/condition_parser.h"
#include "sql/select_item.h"
#include "unit/sql/describe_condition.h"

namespace tavix {
namespace {

using test::describe;

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "|" : "") + items[i];
  return s;
}





// The alias prefix used to be removed inside string literals too, so
// 'http://t.co' became 'http://co'.
TEST(ParseQuery, AliasPrefixesStayInsideStringLiterals) {
  ParsedQuery q;
  ASSERT_EQ(parseQuery("SELECT t.url, 't.x' FROM 'links.csv' t "
                       "WHERE t.url = 'http://t.co' OR t.url LIKE '%t.com'",
                       q),
            Error::ok);
  EXPECT_EQ(joined(q.select_items), "url|'t.x'");
  EXPECT_EQ(describe(q.where), "(eq url [http://t.co] OR like url [%t.com])");
}




// Renders everything a parsed query holds on one line; select items are
// shown as split by splitSelectAlias.
std::string describeQuery(const ParsedQuery& q) {
  std::string s = "from " + q.source + (q.select_star ? " *" : "") + (q.distinct ? " distinct" : "");
  for (const std::string& item : q.select_items) {
    const SelectAlias a = splitSelectAlias(item);
    s += " [" + std::string(a.expression) + (a.has_alias ? " as " + std::string(a.alias) : "") + "]";
  }
  for (const JoinClause& j : q.joins)
    s += " join " + j.table + "/" + j.left_alias + "/" + j.alias + "/" + j.left_column + "/" +
         j.right_column;
  if (q.has_where) s += " where " + describe(q.where);
  if (!q.group_by.empty()) s += " group " + joined(q.group_by);
  if (q.has_having) s += " having " + describe(q.having);
  if (q.has_order_by) {
    s += " order " + std::string(q.order_by.primary_descending ? "-" : "") + q.order_by.primary_column;
    for (const OrderByItem& k : q.order_by.extra_keys)
      s += "|" + std::string(k.descending ? "-" : "") + k.column;
  }
  return s + " limit " + std::to_string(q.limit) + " offset " + std::to_string(q.offset);
}

// Every keyword the parsers look for, written with runs of spaces, tabs,
// CRs and LFs, reads as written with single spaces: the same clauses, the
// same condition tree, the same items and aliases. (Expression texts such as
// a CASE item or a sub-query keep their whitespace as written.)
TEST(ParseQuery, WhitespaceRunsBetweenWordsReadAsSingleSpaces) {
  static const char* const kStatements[] = {
      "SELECT a, price p, upper(name) AS n FROM t WHERE n = 5 OR n = 20 ORDER BY id LIMIT 2 OFFSET 1",
      "SELECT DISTINCT a FROM 'x y.csv' AS q WHERE q.b = 'x z' AND n > 5 ORDER BY a DESC, b ASC",
      "SELECT a FROM t WHERE b IS NULL OR c IS NOT NULL AND NOT d = 1",
      "SELECT a FROM t WHERE x BETWEEN 1 AND 5 AND y NOT IN (1, 2) OR z IN ('a b') AND w LIKE 'a%'",
      "SELECT a FROM t WHERE w ILIKE 'A%' AND n % 2 = 0 AND EXTRACT(YEAR FROM d) = 2020",
      "SELECT g, count(*) FROM t GROUP BY g HAVING count(*) > 1 ORDER BY g",
      "SELECT a FROM t OFFSET 2 LIMIT 1",
      "SELECT * FROM a x INNER JOIN b y ON x.k = y.k JOIN c ON y.k = c.k WHERE x.v > 1 LIMIT 3",
  };
  for (const char* sql : kStatements) {
    ParsedQuery one_line;
    ASSERT_EQ(parseQuery(sql, one_line), Error::ok) << sql;
    const std::string expected = describeQuery(one_line);
    for (const char* run : test::kWhitespaceRuns) {
      const std::string spread = test::respaced(sql, run);
      ParsedQuery q;
      ASSERT_EQ(parseQuery(spread, q), Error::ok) << spread;
      EXPECT_EQ(describeQuery(q), expected) << spread;
    }
  }
}

TEST(ParseQuery, JoinsChainTheirLeftAliases) {
  ParsedQuery q;
  ASSERT_EQ(parseQuery("SELECT a.x, c.y FROM 'a.csv' A JOIN 'b.csv' b ON a.k = B.K "
                       "inner join 'c.csv' AS c ON b.k = c.k WHERE a.x > 1 ORDER BY a.x",
                       q),
            Error::ok);
  EXPECT_EQ(q.source, "a.csv");
  EXPECT_EQ(joined(q.select_items), "a.x|c.y");
  ASSERT_EQ(q.joins.size(), 2u);
  EXPECT_EQ(q.joins[0].table, "b.csv");
  EXPECT_EQ(q.joins[0].left_alias, "a");
  EXPECT_EQ(q.joins[0].alias, "b");
  EXPECT_EQ(q.joins[0].left_column, "a.k");
  EXPECT_EQ(q.joins[0].right_column, "b.k");
  EXPECT_EQ(q.joins[1].table, "c.csv");
  EXPECT_EQ(q.joins[1].left_alias, "b");
  EXPECT_EQ(q.joins[1].alias, "c");
  EXPECT_EQ(q.joins[1].left_column, "b.k");
  EXPECT_EQ(q.joins[1].right_column, "c.k");
  // With joins the qualifiers stay: they name the table.
  EXPECT_EQ(describe(q.where), "gt a.x [1] #1");
  EXPECT_EQ(q.order_by.primary_column, "a.x");
}


// HAVING without GROUP BY ends the table reference: the alias stays an
// alias, and its prefix is dropped in the HAVING text as everywhere else.
TEST(ParseQuery, HavingEndsTheTableReference) {
  ParsedQuery q;
  ASSERT_EQ(parseQuery("SELECT sum(x.a) FROM t x HAVING count(x.a) > 1", q), Error::ok);
  EXPECT_EQ(q.source, "t");
  EXPECT_EQ(joined(q.select_items), "sum(a)");
  ASSERT_TRUE(q.has_having);
  EXPECT_EQ(describe(q.having), "gt count(a) [1] #1");

  ParsedQuery j;
  ASSERT_EQ(parseQuery("SELECT count(*) FROM a x JOIN b y ON x.k = y.k HAVING count(*) > 1", j),
            Error::ok);
  ASSERT_EQ(j.joins.size(), 1u);
  EXPECT_EQ(j.joins[0].right_column, "y.k");
  ASSERT_TRUE(j.has_having);
  EXPECT_EQ(describe(j.having), "gt count(*) [1] #1");
}

TEST(ParseQuery, JoinKeywordInsideAQuotedPathOrLiteralIsNoJoin) {
  ParsedQuery q;
  ASSERT_EQ(parseQuery("SELECT * FROM 'sales join costs.csv' s WHERE s.note = 'a join b'", q),
            Error::ok);
  EXPECT_EQ(q.source, "sales join costs.csv");
  EXPECT_TRUE(q.joins.empty());
  EXPECT_EQ(describe(q.where), "eq note [a join b]");
}


TEST(ParseQuery, HundredThousandTermWhereParses) {
  std::string sql = "SELECT a FROM 'data.csv' d WHERE ";
  for (int i = 0; i < 100000; ++i) sql += (i ? " OR d.a = " : "d.a = ") + std::to_string(i);
  sql += " ORDER BY a LIMIT 3";
  ParsedQuery q;
  ASSERT_EQ(parseQuery(sql, q), Error::ok);
  const FieldSlice names[] = {"a"};
  EXPECT_EQ(checkConditionColumns(q.where, names, 1), Error::ok);
  EXPECT_EQ(q.limit, 3);
  freeParsedQuery(q);
  EXPECT_FALSE(q.has_where);
  EXPECT_EQ(q.where.kind, ConditionKind::comparison);
}

// Each ON text used to be searched for the clause keywords to the end of the
// statement, and a chain of plain JOINs for an INNER JOIN to its end, so a
// statement of n joins took time in n squared: 10,000 joins took seconds,
// 100,000 did not finish in minutes. Every chain form, with and without
// clauses after it.
TEST(ParseQuery, HundredThousandJoinsParseInStatementOrder) {
  static const struct {
    const char* keyword;
    const char* tail;
    int limit;  // the LIMIT the tail sets, -1 without one
  } cases[] = {
      {"JOIN", "", -1},
      {"INNER JOIN", " WHERE t0.v > 1 GROUP BY t0.v ORDER BY t0.v DESC LIMIT 3", 3},
      {"inner\n join", " LIMIT 7", 7},
      {"join", " WHERE (t0.v = 'a join b' OR t1.v = 'x') ORDER BY 1", -1},
  };
  constexpr int kJoins = 100000;
  for (const auto& c : cases) {
    const std::string keyword = c.keyword;
    std::string sql = "SELECT t0.v FROM 't.csv' t0";
    for (int i = 1; i <= kJoins; ++i) {
      const std::string left = "t" + std::to_string(i - 1);
      const std::string right = "t" + std::to_string(i);
      sql += " " + keyword + " 't.csv' " + right + " ON " + left + ".k = " + right + ".k";
    }
    sql += c.tail;
    ParsedQuery q;
    ASSERT_EQ(parseQuery(sql, q), Error::ok) << c.keyword << c.tail;
    ASSERT_EQ(q.joins.size(), size_t{kJoins}) << c.keyword << c.tail;
    const JoinClause& last = q.joins.back();
    EXPECT_EQ(last.table, "t.csv");
    EXPECT_EQ(last.left_alias, "t99999");
    EXPECT_EQ(last.alias, "t100000");
    EXPECT_EQ(last.left_column, "t99999.k");
    EXPECT_EQ(last.right_column, "t100000.k") << c.keyword << c.tail;
    EXPECT_EQ(q.has_where, std::string(c.tail).find("WHERE") != std::string::npos);
    EXPECT_EQ(q.limit, c.limit);
  }
}


TEST(ParseTableRef, PathsAndAliases) {
  static const struct {
    const char* text;
    Error error;
    const char* table;
    const char* alias;
  } cases[] = {
      {"t", Error::ok, "t", ""},
      {"  t  X ", Error::ok, "t", "x"},
      {"t AS X", Error::ok, "t", "x"},
      {"t as  y", Error::ok, "t", "y"},
      {"t as", Error::InvalidQuery, "", ""},
      {"t x y", Error::InvalidQuery, "", ""},
      {"t AS x y", Error::InvalidQuery, "", ""},
      {"t /* c */", Error::InvalidQuery, "", ""},
      {"t (x)", Error::InvalidQuery, "", ""},
      {"t, u", Error::UnsupportedJoinType, "", ""},
      {"t x, u", Error::UnsupportedJoinType, "", ""},
      {"t,u", Error::ok, "t,u", ""},
      {"\"a b.csv\" q", Error::ok, "\"a b.csv\"", "q"},
      {"\"a b.csv", Error::InvalidQuery, "", ""},
      {"t asx", Error::ok, "t", "asx"},
      {"t\tz", Error::ok, "t", "z"},
      {"t AS\ty", Error::ok, "t", "y"},
      {"t\nAS\n\ny", Error::ok, "t", "y"},
      {"'a b.csv' Ab", Error::ok, "a b.csv", "ab"},
      {"'a.csv'x", Error::ok, "a.csv", "x"},
      {"''", Error::ok, "", ""},
      {"\"a.csv\" q", Error::ok, "\"a.csv\"", "q"},
      {"", Error::InvalidQuery, "", ""},
      {"   ", Error::InvalidQuery, "", ""},
      {"'abc", Error::InvalidQuery, "", ""},
      {"'", Error::InvalidQuery, "", ""},
  };
  for (const auto& c : cases) {
    std::string table = "?";
    std::string alias = "?";
    ASSERT_EQ(parseTableRef(c.text, table, alias), c.error) << c.text;
    if (c.error != Error::ok) continue;
    EXPECT_EQ(table, c.table) << c.text;
    EXPECT_EQ(alias, c.alias) << c.text;
  }
}

TEST(SplitTopLevelCommas, SkipsQuotesAndParenthesesAndDropsEmptyPieces) {
  static const struct {
    const char* text;
    const char* pieces;
  } cases[] = {
      {"a, b ,c", "a|b|c"},
      {"f(a, b), 'x,y', g(h(1, 2), 3)", "f(a, b)|'x,y'|g(h(1, 2), 3)"},
      {", a,, ,b,", "a|b"},
      {"a), b", "a)|b"},
      {"'unclosed, x", "'unclosed, x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(splitTopLevelCommas(c.text)), c.pieces) << c.text;
}

TEST(StripAliasPrefixes, RemovesQualifiersThatStartAnIdentifier) {
  static const struct {
    const char* text;
    const char* alias;
    const char* expected;
  } cases[] = {
      {"t.a + T.b", "t", "a + b"},
      {"f(t.a, t._b)", "t", "f(a, _b)"},
      {"at.a, t1.a", "t", "at.a, t1.a"},
      {"t.1, t., t.", "t", "t.1, t., t."},
      {"t.t.a", "t", "a"},
      {"tab.x = 1", "tab", "x = 1"},
      {"'t.a' || t.a", "t", "'t.a' || a"},
      {"url = 'http://t.co' AND t.x = 'it''s t.y'", "t", "url = 'http://t.co' AND x = 'it''s t.y'"},
      {"s = 'open t.x", "t", "s = 'open t.x"},
      {"\"t.a\"", "t", "\"a\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stripAliasPrefixes(c.text, c.alias), c.expected) << c.text;
}

// The first alias in list order that qualifies a name: word aliases are
// found by the identifier standing there, others (with a dot or a blank) are
// tried in turn, and list order decides between the two kinds.
TEST(TableAliases, TheFirstAliasInListOrderThatQualifiesTheName) {
  const std::vector<std::string_view> aliases = {"", "a", "b", "x.y", "a", "long_alias", "q r", "x"};
  const std::vector<std::string_view> dotted_last = {"x", "x.y"};
  constexpr size_t kNone = std::string_view::npos;
  static const struct {
    const char* text;
    size_t p;
    bool dotted_last;  // over `dotted_last` instead of `aliases`
    size_t expected;
  } cases[] = {
      {"a.b", 0, false, 1},
      {"A.b", 0, false, 1},
      {"f(B.c)", 2, false, 2},
      {"x.y.z", 0, false, 3},
      {"x.y.z", 0, true, 0},
      {"x.z", 0, false, 7},
      {"a._x", 0, false, 1},
      {"a.1", 0, false, kNone},
      {"a.", 0, false, kNone},
      {"a . b", 0, false, kNone},
      {"ab.c", 0, false, kNone},
      {"LONG_ALIAS.k", 0, false, 5},
      {"long_aliasx.k", 0, false, kNone},
      {"q r.k", 0, false, 6},
      {".k", 0, false, kNone},
  };
  const TableAliases lookup(aliases);
  const TableAliases dotted(dotted_last);
  for (const auto& c : cases)
    EXPECT_EQ((c.dotted_last ? dotted : lookup).qualifierAt(c.text, c.p), c.expected) << c.text;
  EXPECT_EQ(stripAliasPrefixes("f(A.k, q r.k, x.y.z, 'a.k')", lookup), "f(k, k, z, 'a.k')");
}

TEST(FindJoinKeyword, InnerJoinOrAJoinBetweenWhitespace) {
  static const struct {
    const char* text;
    bool found;
    size_t start;
    size_t end;
  } cases[] = {
      {"a INNER JOIN b", true, 2, 12},
      {"INNER JOIN b", true, 0, 10},
      {"a join b", true, 2, 6},
      {"a\tJOIN\nb", true, 2, 6},
      {"a xINNER JOIN b", true, 9, 13},
      {"a INNER  JOIN b", true, 2, 13},
      {"a\ninner\tjoin\r\nb", true, 2, 12},
      {"a INNER JOINb", false, 0, 0},
      {"join b", false, 0, 0},
      {"a join", false, 0, 0},
      {"a joins b", false, 0, 0},
      {"'x join y' z", false, 0, 0},
      {"'x join y' join b", true, 11, 15},
      {"'x inner join y' inner join b", true, 17, 27},
  };
  for (const auto& c : cases) {
    const std::optional<KeywordSpan> k = findJoinKeyword(c.text);
    ASSERT_EQ(k.has_value(), c.found) << c.text;
    if (!k) continue;
    EXPECT_EQ(k->start, c.start) << c.text;
    EXPECT_EQ(k->end, c.end) << c.text;
  }
}

TEST(FindClauseKeyword, OutsideQuotesAtDepthZeroBetweenWhitespace) {
  constexpr size_t npos = std::string_view::npos;
  static const struct {
    const char* text;
    const char* keyword;
    size_t expected;
  } cases[] = {
      {"t WHERE a", "WHERE", 2},
      {"WHERE a", "where", 0},
      {"t where", "WHERE", 2},
      {"t\nGROUP BY a", "GROUP BY", 2},
      {"t GROUP  BY a", "GROUP BY", 2},
      {"t ORDER\r\nBY a", "ORDER BY", 2},
      {"t GROUPBY a", "GROUP BY", npos},
      {"t a_limit", "LIMIT", npos},
      {"t xWHERE a", "WHERE", npos},
      {"t WHEREa", "WHERE", npos},
      {"t 'x WHERE y' WHERE a", "WHERE", 14},
      {"t f(x WHERE y) WHERE a", "WHERE", 15},
      {"t ) WHERE a", "WHERE", 4},
      {"t (WHERE a", "WHERE", npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findClauseKeyword(c.text, c.keyword), c.expected) << c.text << " / " << c.keyword;
}

TEST(ContainsKeywordOutsideQuotes, SpacesMatchAnyWhitespaceRun) {
  static const struct {
    const char* text;
    const char* keyword;
    bool expected;
  } cases[] = {
      {"a RIGHT JOIN b", "RIGHT JOIN", true},
      {"a right\t\tjoin b", "RIGHT JOIN", true},
      {"a xright joinx b", "RIGHT JOIN", true},
      {"a RIGHTJOIN b", "RIGHT JOIN", false},
      {"a 'RIGHT JOIN' b", "RIGHT JOIN", false},
      {"a 'x' CROSS JOIN 'y'", "CROSS JOIN", true},
      {"a 'unclosed CROSS JOIN", "CROSS JOIN", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(containsKeywordOutsideQuotes(c.text, c.keyword), c.expected) << c.text;
}

}  // namespace
}  // namespace tavix
