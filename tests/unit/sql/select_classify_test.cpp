#include "sql/select_classify.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/statement_parser.h"

namespace tavix {
namespace {

// What the executor choice reads of a select list: the items that call an
// aggregate, the items that read no column, whether some item is computed
// and whether some is a scalar expression other than round(...).
TEST(DescribeSelectList, AggregatesConstantsAndComputedItems) {
  static const struct {
    const char* sql;
    size_t aggregates;
    size_t constants;
    bool scalar_exprs;
    bool computed;
  } cases[] = {
      {"SELECT a, b FROM t", 0, 0, false, false},
      {"SELECT * FROM t", 0, 0, false, false},
      {"SELECT a total FROM t", 0, 0, false, false},
      {"SELECT (a) FROM t", 0, 0, false, false},
      {"SELECT a IS NULL FROM t", 0, 0, true, true},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t", 0, 0, true, true},
      {"SELECT upper(name), medians(x) FROM t", 0, 0, true, true},
      {"SELECT a, ROUND(x, 2) FROM t", 0, 0, false, true},
      // An aggregate in any case, wrapped or combined, anywhere in the item.
      {"SELECT MEDIAN(x), String_Agg(a, ','), STD(x) FROM t", 3, 0, false, true},
      {"SELECT ROUND(avg(p), 2), sum(x) + 1, max(x) - min(x) FROM t", 3, 0, false, true},
      {"SELECT CASE WHEN sum(a) > 1 THEN 'x' END, coalesce(sum(a), 0) FROM t", 2, 0, false, true},
      {"SELECT count(*), 'total' AS k, 1 + 2, -1 FROM t", 1, 3, true, true},
      {"SELECT x + sum(y) FROM t", 1, 0, false, true},
  };
  for (const auto& c : cases) {
    ParsedQuery q;
    ASSERT_EQ(parseQuery(c.sql, q), Error::ok) << c.sql;
    const SelectForms forms = describeSelectList(q);
    EXPECT_EQ(forms.aggregates, c.aggregates) << c.sql;
    EXPECT_EQ(forms.constants, c.constants) << c.sql;
    EXPECT_EQ(forms.scalar_exprs, c.scalar_exprs) << c.sql;
    EXPECT_EQ(forms.computed, c.computed) << c.sql;
  }
  // A query without a tree (never parsed) has no items.
  EXPECT_EQ(describeSelectList(ParsedQuery{}).aggregates, 0u);
}

}  // namespace
}  // namespace tavix
