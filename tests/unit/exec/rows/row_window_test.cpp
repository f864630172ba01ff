/*
 * Checks how RowWindow turns a LIMIT and OFFSET into row positions. reach() adds limit and offset
 * in 64 bits and has no value without a limit. over(count) clamps that window to a list of count
 * rows. Taking rows one at a time with showsNext and take must select exactly the rows over picks.
 * A sort bounded by the reach of the largest limit must keep every row.
 */
#include "exec/rows/row_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exec/sort/row_sorter.h"

namespace tavix {
namespace {

// The largest 32-bit limit, so sums such as 2147483647 + 5 = 2147483652 only fit when reach adds
// in 64 bits.
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

TEST(RowWindow, ReachAndRangeAddIn64Bits) {
  static const struct {
    int64_t limit;
    int64_t offset;
    std::optional<uint64_t> reach;
  } reaches[] = {
      {-1, 0, std::nullopt},
      {-1, 7, std::nullopt},
      {0, 0, 0},
      {2, 3, 5},
      {kMax, 5, 2147483652ull},
      {kMax, kMax, 4294967294ull},
      {4, -1, 4},
  };
  for (const auto& c : reaches) {
    EXPECT_EQ(RowWindow(c.limit, c.offset).reach(), c.reach)
        << "LIMIT " << c.limit << " OFFSET " << c.offset;
  }
  static const struct {
    uint64_t count;
    int64_t limit;
    int64_t offset;
    uint64_t start;
    uint64_t end;
  } ranges[] = {
      {10, -1, 0, 0, 10}, {10, -1, 3, 3, 10}, {10, 2, 3, 3, 5},     {3, 2, 5, 3, 3},
      {5, 2, 2, 2, 4},    {10, 0, 4, 4, 4},   {10, kMax, 5, 5, 10}, {10, 4, -1, 0, 4},
  };
  for (const auto& c : ranges) {
    const WindowRange range = RowWindow(c.limit, c.offset).over(c.count);
    EXPECT_EQ(range.start, c.start) << c.count << " rows, LIMIT " << c.limit << " OFFSET " << c.offset;
    EXPECT_EQ(range.end, c.end) << c.count << " rows, LIMIT " << c.limit << " OFFSET " << c.offset;
  }
}

// Rows taken one by one show exactly the rows `over` picks from the same
// list, and the window is full right after its last row.
TEST(RowWindow, RowsTakenOneByOneAreTheRangeOfTheList) {
  static const struct {
    int64_t limit;
    int64_t offset;
  } windows[] = {{-1, 0}, {-1, 3}, {2, 3}, {0, 0}, {0, 4}, {3, 0}, {2, -1}, {20, 1}, {1, 9}};
  constexpr uint64_t kRows = 10;
  for (const auto& c : windows) {
    const std::string what = "LIMIT " + std::to_string(c.limit) + " OFFSET " + std::to_string(c.offset);
    RowWindow window(c.limit, c.offset);
    EXPECT_EQ(window.whole(), c.limit < 0 && c.offset <= 0) << what;
    std::vector<uint64_t> shown;
    uint64_t offered = 0;
    // Rows stop being offered once the window reports full, as a reader would stop.
    for (; offered < kRows && !window.full(); ++offered) {
      const bool shows = window.showsNext();
      EXPECT_EQ(window.take(), shows) << what << ", row " << offered;
      if (shows) shown.push_back(offered);
    }
    const WindowRange range = RowWindow(c.limit, c.offset).over(kRows);
    std::vector<uint64_t> expected;
    for (uint64_t i = range.start; i < range.end; ++i) expected.push_back(i);
    EXPECT_EQ(shown, expected) << what;
    EXPECT_EQ(window.taken(), expected.size()) << what;
    // Reading stops right after the last row shown (at once with LIMIT 0).
    if (c.limit >= 0) {
      // With a limit, the rows read equal the range end: LIMIT 2 OFFSET 3 over 10 rows reads 5
      // rows, and LIMIT 0 reads none.
      EXPECT_EQ(offered, c.limit == 0 ? 0 : std::min(kRows, range.end)) << what;
      EXPECT_EQ(window.full(), range.end < kRows || expected.size() == static_cast<uint64_t>(c.limit)) << what;
    }
  }
}

TEST(RowWindow, LargestLimitWithOffsetKeepsEveryRowOfASort) {
  const std::vector<std::string> keys = {"5", "3", "9", "1", "7", "2", "8", "4", "6", "0"};
  std::vector<SortKeyRecord> records;
  for (const std::string& k : keys) records.push_back(makeSortKeyRecord(k, k));
  const RowWindow window(kMax, 5);
  uint64_t kept = 0;
  // The reach of 2147483652 exceeds the ten records, so all ten stay sorted, and over(10) picks
  // positions 5 to 9, the first of which holds key "5".
  ASSERT_EQ(sortKeyRecords(records.data(), records.size(), false, window.reach(), kept), Error::ok);
  EXPECT_EQ(kept, 10u);
  const WindowRange range = window.over(kept);
  EXPECT_EQ(range.start, 5u);
  EXPECT_EQ(range.end, 10u);
  EXPECT_EQ(records[range.start].key_text, "5");
}

}  // namespace
}  // namespace tavix
