#include "exec/rows/distinct_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tavix {
namespace {

using std::string_literals::operator""s;

TEST(DistinctRowSet, KeysAreWholeRowsAndValuesStayApart) {
  const std::string long_a = std::string(9000, 'x') + "a";
  const std::string long_b = std::string(9000, 'x') + "b";
  DistinctRowSet set;
  static const auto insert = [](DistinctRowSet& s, std::vector<FieldSlice> row) {
    bool fresh = false;
    EXPECT_EQ(s.insertRow(row, fresh), Error::ok);
    return fresh;
  };
  EXPECT_TRUE(insert(set, {long_a, "1"}));
  EXPECT_TRUE(insert(set, {long_b, "1"}));   // differs only past 9000 bytes
  EXPECT_FALSE(insert(set, {long_a, "1"}));
  EXPECT_TRUE(insert(set, {"a\0"s, "b"}));
  EXPECT_TRUE(insert(set, {"a", "\0b"s}));   // same bytes joined, other values
  EXPECT_TRUE(insert(set, {"x1", ""}));
  EXPECT_TRUE(insert(set, {"x", "1"}));
  EXPECT_TRUE(insert(set, {}));
  EXPECT_FALSE(insert(set, {}));
  EXPECT_TRUE(insert(set, {""}));            // one empty value is not no value
  EXPECT_FALSE(insert(set, {"x", "1"}));
}

// Through many rounds of growth, a row is fresh exactly once: rows of one
// to three values, repeated in a scattered order, against an ordered set of
// the same keys; and a rendered row's text is its own key.
TEST(DistinctRowSet, ManyRowsAreEachFreshOnce) {
  DistinctRowSet set;
  std::set<std::vector<std::string>> reference;
  uint64_t fresh_rows = 0;
  for (uint64_t i = 0; i < 300'000; ++i) {
    const uint64_t n = i * 2654435761u % 100'003;
    std::vector<std::string> row = {std::to_string(n % 1000)};
    if (n % 3 != 0) row.push_back(std::to_string(n / 1000));
    if (n % 5 == 0) row.push_back(std::string(n % 40, 'z'));
    const std::vector<FieldSlice> values(row.begin(), row.end());
    bool fresh = false;
    ASSERT_EQ(set.insertRow(values, fresh), Error::ok);
    EXPECT_EQ(fresh, reference.insert(row).second) << i;
    fresh_rows += fresh ? 1 : 0;
  }
  EXPECT_EQ(fresh_rows, reference.size());
  bool fresh = false;
  ASSERT_EQ(set.insertText("a,b\n", fresh), Error::ok);
  EXPECT_TRUE(fresh);
  ASSERT_EQ(set.insertText("a,b\n", fresh), Error::ok);
  EXPECT_FALSE(fresh);
}

}  // namespace
}  // namespace tavix
