#include "exec/rows/order_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavix {
namespace {

TEST(ResolveOrderByColumn, PositionsThenLabelsThenSourceNames) {
  // Output columns: price (labelled "Cost"), upper(name), qty.
  const std::vector<FieldSlice> lowered_header = {"name", "qty", "price", "2"};
  const std::vector<FieldSlice> labels = {"Cost", "upper(name)", "QTY"};
  std::vector<OutputColumnSpec> specs(3);
  specs[0].column = 2;
  specs[1].kind = OutputColumnKind::expression;
  specs[2].column = 1;
  static const struct {
    const char* key;
    bool found;
    uint64_t index;
  } cases[] = {
      {"1", true, 0},  {"+2", true, 1}, {"3", true, 2}, {"0", false, 0},
      {"4", false, 0}, {"-1", false, 0}, {"cost", true, 0}, {"upper(name)", true, 1},
      {"qty", true, 2},    // the label, lower-cased
      {"price", true, 0},  // the source name of an output column
      {"name", false, 0},  // only an expression reads it
      {"2x", false, 0},    {"", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t index = 99;
    bool found = true;
    ASSERT_EQ(resolveOrderByColumn(c.key, labels, specs, lowered_header, index, found),
              Error::ok)
        << c.key;
    EXPECT_EQ(found, c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(index, c.index) << c.key;
    }
  }
}

}  // namespace
}  // namespace tavix
