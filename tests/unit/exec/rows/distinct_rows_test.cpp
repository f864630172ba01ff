#include "exec/rows/distinct_rows.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavix
