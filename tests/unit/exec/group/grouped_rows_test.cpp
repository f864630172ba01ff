// The ORDER BY keys of grouped output, and the window a grouped ORDER BY
// keeps in a bounded heap: whatever order the groups come in, the kept
// groups are the first rows of the stable sort of every row in group key
// order, ties included.
#include "exec/group/grouped_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "exec/sort/order_rule.h"
#include "support/compiled_aggregates.h"

namespace tavix {
namespace {

// One group's row: its composite key (also its one key part) and its output
// texts.
struct TestRow {
  std::string key;
  std::vector<std::string> texts;
};

// The keys of the first `n` rows of the stable sort of `rows` in key order.
std::vector<std::string> sortedKeys(std::vector<TestRow> rows, const std::vector<SortKey>& keys,
                                    size_t n) {
  std::sort(rows.begin(), rows.end(), [](const TestRow& a, const TestRow& b) { return a.key < b.key; });
  std::vector<std::vector<FieldSlice>> fields;
  for (const TestRow& r : rows) {
    std::vector<FieldSlice> f(r.texts.begin(), r.texts.end());
    f.push_back(r.key);
    fields.push_back(std::move(f));
  }
  std::vector<FieldRow> order;
  for (const auto& f : fields) order.push_back(FieldRow{f.data(), f.size()});
  sortRowsByOrderKeys(order.data(), order.size(), keys.data(), keys.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(n, order.size()); ++i)
    out.emplace_back(order[i].fields[order[i].count - 1]);
  return out;
}

// The keys `top` keeps, in order, after every row is offered in `order`.
std::vector<std::string> heapKeys(const std::vector<TestRow>& rows, const std::vector<size_t>& order,
                                  const std::vector<SortKey>& keys, size_t k, bool& mixed) {
  GroupTopRows top(keys, k);
  for (size_t i : order) {
    const TestRow& r = rows[i];
    const std::vector<FieldSlice> texts(r.texts.begin(), r.texts.end());
    const FieldSlice part = r.key;
    top.offer(texts, {&part, 1}, r.key, const_cast<TestRow*>(&r));
  }
  mixed = top.mixed();
  std::vector<std::string> out;
  for (void* g : top.ordered()) out.push_back(static_cast<TestRow*>(g)->key);
  return out;
}

TEST(GroupTopRows, KeepsTheFirstRowsOfTheStableSort) {
  // Sort keys: column 0 (few distinct numbers: long runs of ties), column 1
  // (texts), or the key part after the two output texts.
  static const struct {
    std::vector<SortKey> keys;
    const char* what;
  } orders[] = {
      {{{0, true}}, "numbers DESC"},
      {{{0, false}}, "numbers ASC"},
      {{{1, false}}, "texts ASC"},
      {{{0, true}, {1, false}}, "numbers DESC, texts"},
      {{{2, true}}, "key part DESC"},
      {{{1, true}, {0, false}}, "texts DESC, numbers"},
  };
  std::mt19937_64 random(7);
  std::vector<TestRow> rows;
  for (size_t i = 0; i < 600; ++i) {
    const std::string number = std::to_string(static_cast<int>(random() % 9) - 4) +
                               (random() % 3 == 0 ? ".0" : "");  // "2" and "2.0" tie
    rows.push_back(TestRow{"g" + std::to_string(random() % 100000) + "_" + std::to_string(i),
                           {number, "t" + std::to_string(random() % 5)}});
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (const auto& o : orders) {
    for (size_t k : {size_t{0}, size_t{1}, size_t{7}, size_t{150}, size_t{600}, size_t{1024}}) {
      std::shuffle(order.begin(), order.end(), random);
      bool mixed = true;
      EXPECT_EQ(heapKeys(rows, order, o.keys, k, mixed), sortedKeys(rows, o.keys, k))
          << o.what << ", k = " << k;
      EXPECT_FALSE(mixed) << o.what;
    }
  }
}

// Heaps filled apart (a shard each) and merged keep what one heap keeps.
TEST(GroupTopRows, MergedHeapsKeepWhatOneKeeps) {
  const std::vector<SortKey> keys = {{0, false}};
  std::vector<TestRow> rows;
  for (size_t i = 0; i < 300; ++i)
    rows.push_back(TestRow{"k" + std::to_string(1000 + (i * 7919) % 300), {std::to_string(i % 4)}});
  GroupTopRows parts[3] = {GroupTopRows(keys, 10), GroupTopRows(keys, 10), GroupTopRows(keys, 10)};
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<FieldSlice> texts(rows[i].texts.begin(), rows[i].texts.end());
    parts[i % 3].offer(texts, {}, rows[i].key, &rows[i]);
  }
  GroupTopRows merged(keys, 10);
  for (const GroupTopRows& part : parts) merged.takeFrom(part);
  std::vector<std::string> got;
  for (void* g : merged.ordered()) got.push_back(static_cast<TestRow*>(g)->key);
  EXPECT_EQ(got, sortedKeys(rows, keys, 10));
}

// A key that holds a number and a text is reported, so that the caller
// sorts every row instead; numbers alone or texts alone are not.
TEST(GroupTopRows, ReportsKeysThatMixNumbersAndTexts) {
  static const struct {
    std::vector<std::string> values;
    bool mixed;
  } cases[] = {
      {{"1", "2.5", "-3", "1e2"}, false},
      {{"a", "b", "", "nan"}, false},
      {{"1", "a"}, true},
      {{"10", "9", "1a"}, true},
  };
  const std::vector<SortKey> keys = {{0, false}};
  for (const auto& c : cases) {
    GroupTopRows top(keys, 2);
    for (size_t i = 0; i < c.values.size(); ++i) {
      const FieldSlice text = c.values[i];
      top.offer({&text, 1}, {}, c.values[i], nullptr);
    }
    EXPECT_EQ(top.mixed(), c.mixed) << c.values[0] << " " << c.values[1];
  }
}

// Where a grouped statement's ORDER BY key finds its value in a kept row:
// the N output columns, then the K key parts, then the values computed for
// keys that are neither.
TEST(CompileGroupSortKeys, PositionsLabelsItemsKeysAndExpressions) {
  const std::string long_name(300, 'x');
  const std::vector<std::string> header = {"city", "d", "code", long_name};
  const std::string select =
      "SELECT city, count(*) AS Total, STRFTIME('%Y', d), " + long_name + " FROM t.csv GROUP BY city, Code, d, " + long_name + " ORDER BY ";
  static const struct {
    const char* key;
    Error error;
    uint64_t column;
  } cases[] = {
      {"2", Error::ok, 1},
      {"+3", Error::ok, 2},
      {"0", Error::OrderByColumnNotFound, 0},
      {"5", Error::OrderByColumnNotFound, 0},
      {"total", Error::ok, 1},
      {"count(*)", Error::ok, 1},  // the expression of the labelled item
      {"strftime('%Y', D)", Error::ok, 2},
      {"code", Error::ok, 4 + 1},  // a key the select list does not show
      {"max(d)", Error::ok, 4 + 4},  // an aggregate not selected, computed
      {"strftime('%y', d)", Error::ok, 2},  // the label, ASCII case aside
      {"strftime('%m', d)", Error::ok, 4 + 4},  // another format: computed
      {"nosuch", Error::OrderByColumnNotFound, 0},
  };
  for (const auto& c : cases) {
    test::CompiledAggregates compiled;
    const std::string sql = select + c.key + " DESC";
    ASSERT_EQ(compiled.compile(sql, header), c.error) << c.key;
    if (c.error != Error::ok) continue;
    ASSERT_EQ(compiled.sort_keys.size(), 1u) << c.key;
    EXPECT_EQ(compiled.sort_keys[0].column, c.column) << c.key;
    EXPECT_TRUE(compiled.sort_keys[0].descending) << c.key;
  }
  // A name of any length names the select item.
  test::CompiledAggregates compiled;
  ASSERT_EQ(compiled.compile(select + long_name, header), Error::ok);
  ASSERT_EQ(compiled.sort_keys.size(), 1u);
  EXPECT_EQ(compiled.sort_keys[0].column, 3u);
}

}  // namespace
}  // namespace tavix
