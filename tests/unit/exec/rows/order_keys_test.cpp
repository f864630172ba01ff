#include "exec/rows/order_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix {
namespace {

// The names of a scan's output columns: positions, then labels, then the
// header names of plain column items.
TEST(OrderKeyNames, PositionsThenLabelsThenSourceNames) {
  // Output columns: price (labelled "Cost"), upper(name), qty.
  const std::vector<FieldSlice> lowered_header = {"name", "qty", "price", "2"};
  const std::vector<FieldSlice> labels = {"Cost", "upper(name)", "QTY"};
  std::vector<OutputColumnSpec> specs(3);
  specs[0].column = 2;
  specs[1].kind = OutputColumnKind::expression;
  specs[2].column = 1;
  OrderKeyNames names(labels);
  names.addHeaderNames(specs, lowered_header);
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
    EXPECT_EQ(names.find(c.key, index), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(index, c.index) << c.key;
    }
  }
}

// Select expressions name their columns trimmed and lower-cased, up to 256
// bytes; a label of a later column wins over an expression of an earlier
// one, and of two columns bearing one name the first wins.
TEST(OrderKeyNames, SelectExpressionsAfterLabels) {
  const std::string long_item(257, 'x');
  const std::string longest(256, 'y');
  ParsedQuery query;
  query.select_items = {" Upper(Name)  AS u", "b", "a AS b2", "a", long_item, longest, "UPPER(name) v"};
  const std::vector<FieldSlice> labels = {"u", "B", "b2", "a", long_item, longest, "v"};
  OrderKeyNames names(labels);
  names.addSelectExpressions(query);
  static const struct {
    std::string key;
    bool found;
    uint64_t index;
  } cases[] = {
      {"upper(name)", true, 0}, {"u", true, 0},      {"b", true, 1}, {"a", true, 3},
      {long_item, true, 4},     {longest, true, 5},  {"b2", true, 2}, {"upper", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t index = 99;
    EXPECT_EQ(names.find(c.key, index), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(index, c.index) << c.key;
    }
  }
  // The long expression is found only by its label: another label hides it.
  const std::vector<FieldSlice> other_labels = {"u", "b", "b2", "a", "long", "longest", "v"};
  OrderKeyNames unlabelled(other_labels);
  unlabelled.addSelectExpressions(query);
  uint64_t index = 99;
  EXPECT_FALSE(unlabelled.find(long_item, index));
  EXPECT_TRUE(unlabelled.find(longest, index));
  EXPECT_EQ(index, 5u);
  // SELECT * has no select expressions.
  query.select_star = true;
  OrderKeyNames star(other_labels);
  star.addSelectExpressions(query);
  EXPECT_FALSE(star.find("upper(name)", index));
}

// Every key is resolved in order, the first and the further ones: a key no
// output column bears goes beyond the output, whose error ends the
// resolution.
TEST(ResolveOrderKeys, OutputColumnsThenBeyondInKeyOrder) {
  const std::vector<FieldSlice> labels = {"a", "b"};
  const OrderKeyNames names(labels);
  const auto beyond = [](std::string_view key, uint64_t& index) {
    if (key == "shared") return Error::AmbiguousColumnReference;
    if (key.size() != 1) return Error::OrderByColumnNotFound;
    index = static_cast<uint64_t>(key[0] - 'a');
    return Error::ok;
  };
  ParsedQuery query;
  query.has_order_by = true;
  query.order_by.primary_column = "z";
  query.order_by.primary_descending = true;
  query.order_by.extra_keys = {{"2", false}, {"a", true}};
  std::vector<SortKeySource> keys;
  ASSERT_OK(resolveOrderKeys(query, names, beyond, keys));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].index, 25u);
  EXPECT_FALSE(keys[0].from_output);
  EXPECT_TRUE(keys[0].descending);
  EXPECT_EQ(keys[1].index, 1u);
  EXPECT_TRUE(keys[1].from_output);
  EXPECT_FALSE(keys[1].descending);
  EXPECT_EQ(keys[2].index, 0u);
  EXPECT_TRUE(keys[2].from_output);
  EXPECT_TRUE(keys[2].descending);

  static const struct {
    const char* further;
    Error error;
  } failures[] = {{"shared", Error::AmbiguousColumnReference}, {"nosuch", Error::OrderByColumnNotFound}};
  for (const auto& c : failures) {
    query.order_by.extra_keys = {{"a", false}, {c.further, false}};
    EXPECT_EQ(resolveOrderKeys(query, names, beyond, keys), c.error) << c.further;
  }
}

}  // namespace
}  // namespace tavix
