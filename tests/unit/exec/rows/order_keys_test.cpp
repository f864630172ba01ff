#include "exec/rows/order_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/statement_parser.h"

namespace tavix {
namespace {

// The output column an ORDER BY key of `sql` names among `labels`, or -1.
int64_t matched(const std::string& sql, const std::vector<FieldSlice>& labels) {
  ParsedQuery query;
  EXPECT_EQ(parseQuery(sql, query), Error::ok) << sql;
  if (query.order_keys.empty()) return -2;
  const OrderKeyMatcher matcher(query, labels);
  uint64_t index = 0;
  return matcher.find(query.order_keys[0].expr, index) ? static_cast<int64_t>(index) : -1;
}

// Positions, then labels (ASCII case aside), then the select items'
// expressions, names and function names in any case, however long; of two
// columns bearing one name the first.
TEST(OrderKeyMatcher, PositionsThenLabelsThenSelectExpressions) {
  const std::string long_name(300, 'x');
  const std::string select = "SELECT Upper(Name) AS u, b, a AS b2, a, " + long_name +
                             ", UPPER(name) v, t.q, price * 2 FROM t.csv t ORDER BY ";
  const std::vector<FieldSlice> labels = {"u", "B", "b2", "a", long_name, "v", "q", "price * 2"};
  static const struct {
    std::string key;
    int64_t index;
  } cases[] = {
      {"1", 0},           {"+2", 1},        {"8", 7},           {"0", -1},
      {"9", -1},          {"-1", -1},       {"U", 0},           {"upper(name)", 0},
      {"UPPER( name )", 0}, {"b", 1},       {"a", 3},           {"b2", 2},
      {long_name, 4},     {"q", 6},         {"t.q", 6},         {"T.Q", 6},
      {"price*2", 7},     {"PRICE * 2", 7}, {"price * 3", -1},  {"upper", -1},
      {"'a'", -1},        {"lower(name)", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matched(select + c.key, labels), c.index) << c.key;
  // SELECT * has no select expressions: labels and positions alone.
  EXPECT_EQ(matched("SELECT * FROM t.csv ORDER BY upper(name)", {"upper(name)"}), 0);
  EXPECT_EQ(matched("SELECT * FROM t.csv ORDER BY UPPER( name )", {"upper(name)"}), -1);
}

// Every key is resolved in order: an output column, else a value computed
// for the key, else a column of the row; a key that names none of them, or
// whose name the binder refuses, ends the resolution.
TEST(ResolveSortKeys, OutputColumnsThenComputedValuesThenColumns) {
  const std::vector<FieldSlice> header = {"a", "b", "c", "z"};
  ColumnIndexMap map;
  map.assign(header.data(), header.size());
  const auto resolve = [&](const std::string& keys, std::vector<SortKeySource>& out) {
    ParsedQuery query;
    EXPECT_EQ(parseQuery("SELECT a, b FROM t.csv ORDER BY " + keys, query), Error::ok);
    OutputColumns columns;
    EXPECT_EQ(buildOutputColumns(query, header, map, columns), Error::ok);
    return resolveSortKeySources(query, columns, map, out);
  };
  std::vector<SortKeySource> keys;
  ASSERT_OK(resolve("z DESC, 2, a * 2 DESC, c || a", keys));
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].index, 3u);  // the record's column z
  EXPECT_FALSE(keys[0].from_output);
  EXPECT_TRUE(keys[0].descending);
  EXPECT_EQ(keys[1].index, 1u);  // output column b
  EXPECT_TRUE(keys[1].from_output);
  EXPECT_FALSE(keys[1].descending);
  EXPECT_EQ(keys[2].index, 2u);  // the first value after the written two
  EXPECT_TRUE(keys[2].from_output);
  EXPECT_TRUE(keys[2].descending);
  EXPECT_EQ(keys[3].index, 3u);
  EXPECT_TRUE(keys[3].from_output);
  EXPECT_EQ(resolve("a, nosuch", keys), Error::OrderByColumnNotFound);
  EXPECT_EQ(resolve("a, nosuch * 2", keys), Error::OrderByColumnNotFound);
  EXPECT_EQ(resolve("a, 3", keys), Error::OrderByColumnNotFound);
}

}  // namespace
}  // namespace tavix
