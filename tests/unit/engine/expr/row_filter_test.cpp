#include "engine/expr/row_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_counter.h"
#include "sql/statement_parser.h"

namespace tavix {
namespace {

// A WHERE over the columns d and e.
struct Where {
  ParsedQuery query;
  ColumnIndexMap map;
  RowFilter filter;

  explicit Where(const std::string& condition) {
    static const FieldSlice names[] = {"d", "e"};
    map.assign(names, 2);
    EXPECT_EQ(parseQuery("SELECT d FROM t WHERE " + condition, query), Error::ok) << condition;
    EXPECT_EQ(filter.init(query, map, false), Error::ok) << condition;
  }

  bool passes(const std::vector<FieldSlice>& fields) const {
    bool pass = false;
    EXPECT_EQ(filter.test(fields.data(), fields.size(), pass), Error::ok);
    return pass;
  }
};

// A date test holds only on a date: a blank, a text that is no date and a
// missing field fail it, and NOT of it holds there.
TEST(RowFilter, DateTestsNeedDates) {
  static const struct {
    const char* where;
    std::vector<FieldSlice> fields;
    bool expected;
  } cases[] = {
      {"EXTRACT(year FROM d) < 2000", {"1999-05-01"}, true},
      {"extract(YEAR FROM d) = 2024", {"2024-05-01"}, true},
      {"EXTRACT(month FROM d) >= 6", {"2024-05-01"}, false},
      {"EXTRACT(year FROM d) < 2000", {""}, false},
      {"EXTRACT(year FROM d) < 2000", {"soon"}, false},
      {"EXTRACT(year FROM d) < 2000", {}, false},
      {"NOT EXTRACT(year FROM d) < 2000", {""}, true},
      {"year(d) = 2024", {"2024-05-01"}, true},
      {"datediff('day', d, e) >= 2", {"2024-01-01", "2024-01-03"}, true},
      {"datediff('hour', d, e) = 36", {"2024-01-01", "2024-01-02 12:00"}, true},
      {"datediff('day', d, e) < 100", {"x", "2024-01-03"}, false},
      {"datediff('day', d, e) < 100", {"2024-01-03", ""}, false},
      {"dateadd('day', 1, d) = '2024-01-02 00:00:00'", {"2024-01-01"}, true},
      {"strftime('%Y', d) = '2024'", {"2024-01-01"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Where(c.where).passes(c.fields), c.expected) << c.where;
}

// A numeric test of arithmetic over columns: a value that is no number (a
// text, an empty or missing field, a division by zero) fails every
// operator, `<>` included; a text literal compares the value's text.
TEST(RowFilter, ArithmeticTests) {
  static const struct {
    const char* where;
    std::vector<FieldSlice> fields;
    bool expected;
  } cases[] = {
      {"d * e > 10", {"3", "4"}, true},
      {"d * e > 10", {"2.5", "4"}, false},
      {"d * e >= 10", {"2.5", "4"}, true},
      {"d * e > 10", {"3"}, false},
      {"d * e <> 10", {"3"}, false},
      {"d * e <> 10", {"x", "4"}, false},
      {"d * e <> 10", {"", "4"}, false},
      {"d * e = 12", {" 3 ", "4"}, true},
      {"d - e = 0", {"2.5", "2.5"}, true},
      {"d / e > 1", {"1", "0"}, false},
      {"d / e < 1", {"1", "0"}, false},
      {"d + 1 = 9223372036854775807", {"9223372036854775806"}, true},
      {"d * 2 > 1e18", {"9223372036854775807"}, true},
      {"-d < 0", {"5"}, true},
      {"-d < 0", {"-5"}, false},
      {"2 * d > 7", {"3.5"}, false},
      {"2 * d > 7", {"3.51"}, true},
      {"d * e = '12'", {"3", "4"}, true},
      {"d * e = '12.0'", {"3", "4"}, true},  // a quoted number is a number
      {"d * e = 'x'", {"3", "4"}, false},
      {"d * e < 'x'", {"3", "4"}, true},     // bytewise: "12" < "x"
      {"d * e < '2'", {"3", "4"}, false},    // numeric: 12 < 2
      {"NOT d * e > 10", {"3", "4"}, false},
      {"NOT d * e > 10", {"x", "4"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Where(c.where).passes(c.fields), c.expected) << c.where;
}

// Long chains of OR and AND are tested without recursing per link: the
// stack of a worker thread must survive them.
TEST(RowFilter, LongChainsDoNotRecurse) {
  constexpr int kLinks = 200000;
  std::string ors;
  for (int i = 0; i < kLinks; ++i) ors += "d = 'no' OR ";
  EXPECT_TRUE(Where(ors + "d = 'yes'").passes({"yes"}));
  EXPECT_FALSE(Where(ors + "d = 'yes'").passes({"nope"}));
  std::string ands;
  for (int i = 0; i < kLinks; ++i) ands += "d != 'no' AND ";
  EXPECT_TRUE(Where(ands + "d = 'yes'").passes({"yes"}));
}

// Once a thread has tested a row, testing more takes nothing from the heap.
TEST(RowFilter, TestsWithoutHeapAllocation) {
  const Where where(
      "NOT EXTRACT(year FROM d) < 2000 AND (e = '0' OR NOT upper(e) = 'X' OR d * 2 > 1)");
  const std::vector<FieldSlice> fields = {"2024-01-01", "x"};
  EXPECT_FALSE(where.passes(fields));
  const uint64_t before = test::heapAllocationCount();
  const bool pass = where.passes(fields);
  EXPECT_EQ(test::heapAllocationCount(), before);
  EXPECT_FALSE(pass);
}

}  // namespace
}  // namespace tavix
