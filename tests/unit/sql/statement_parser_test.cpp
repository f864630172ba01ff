#include "sql/statement_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/tree_printer.h"

namespace tavix {
namespace {

// An ON key as the tree holds it, written back.
std::string key(const ParsedQuery& q, NodeId id) { return printExpression(*q.tree, id); }

TEST(ParseQuery, JoinsChainTheirLeftAliases) {
  ParsedQuery q;
  ASSERT_EQ(parseQuery("SELECT a.x, c.y FROM 'a.csv' A JOIN 'b.csv' b ON a.k = B.K "
                       "inner join 'c.csv' AS c ON b.k = c.k WHERE a.x > 1 ORDER BY a.x",
                       q),
            Error::ok);
  EXPECT_EQ(q.source, "a.csv");
  EXPECT_EQ(q.from_alias, "a");
  ASSERT_EQ(q.joins.size(), 2u);
  EXPECT_EQ(q.joins[0].table, "b.csv");
  EXPECT_EQ(q.joins[0].left_alias, "a");
  EXPECT_EQ(q.joins[0].alias, "b");
  EXPECT_EQ(key(q, q.joins[0].left_key), "a.k");
  EXPECT_EQ(key(q, q.joins[0].right_key), "B.K");
  EXPECT_EQ(q.joins[1].table, "c.csv");
  EXPECT_EQ(q.joins[1].left_alias, "b");
  EXPECT_EQ(q.joins[1].alias, "c");
  EXPECT_EQ(key(q, q.joins[1].right_key), "c.k");
}

// What the grammar reads but nothing answers is refused by the reader.
TEST(ParseQuery, RefusesHavingWithoutRowsAndSubqueries) {
  static const struct {
    const char* sql;
    Error error;
  } cases[] = {
      {"SELECT a FROM t HAVING a > 1", Error::InvalidQuery},
      {"SELECT upper(a) FROM t HAVING a > 1", Error::InvalidQuery},
      {"SELECT DISTINCT upper(a) FROM t HAVING a > 1", Error::InvalidQuery},
      {"SELECT DISTINCT a FROM t x JOIN u y ON x.k = y.k HAVING a > 1", Error::InvalidQuery},
      {"SELECT a FROM t GROUP BY a HAVING a > 1", Error::ok},
      {"SELECT sum(a) FROM t HAVING sum(a) > 1", Error::ok},
      {"SELECT DISTINCT a FROM t HAVING a > 1", Error::ok},
      {"SELECT a FROM t WHERE a = 1 AND x IN (SELECT id FROM u)", Error::SubqueriesNotSupported},
      {"SELECT a FROM t GROUP BY a HAVING a NOT IN (select b from u)",
       Error::SubqueriesNotSupported},
  };
  for (const auto& c : cases) {
    ParsedQuery q;
    EXPECT_EQ(parseQuery(c.sql, q), c.error) << c.sql;
  }
}

// Each ON text used to be searched for the clause keywords to the end of the
// statement, and a chain of plain JOINs for an INNER JOIN to its end, so a
// statement of n joins took time in n squared. Every chain form, with and
// without clauses after it.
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
    EXPECT_EQ(key(q, last.left_key), "t99999.k");
    EXPECT_EQ(key(q, last.right_key), "t100000.k") << c.keyword << c.tail;
    EXPECT_EQ(q.hasWhere(), std::string(c.tail).find("WHERE") != std::string::npos);
    EXPECT_EQ(q.limit, c.limit);
    freeParsedQuery(q);
    EXPECT_TRUE(q.joins.empty());
    EXPECT_FALSE(q.hasWhere());
  }
}

}  // namespace
}  // namespace tavix
