#include "exec/rows/run_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavix {
namespace {

// An element of a run: its value and where it came from (run, position).
struct Item {
  int value;
  size_t run;
  size_t position;
};

// `count` runs of random lengths (some empty), values from [0, domain), each
// run sorted by value with ties in position order.
std::vector<std::vector<Item>> makeRuns(size_t count, int domain, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<Item>> runs(count);
  for (size_t r = 0; r < count; ++r) {
    const size_t n = random() % 40;
    for (size_t i = 0; i < n; ++i) runs[r].push_back(Item{static_cast<int>(random() % domain), r, i});
    std::stable_sort(runs[r].begin(), runs[r].end(),
                     [](const Item& a, const Item& b) { return a.value < b.value; });
  }
  return runs;
}

// Every run's elements in run order, stably sorted by value: the order the
// merge must give.
std::vector<Item> stableOrder(const std::vector<std::vector<Item>>& runs) {
  std::vector<Item> all;
  for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
  std::stable_sort(all.begin(), all.end(), [](const Item& a, const Item& b) { return a.value < b.value; });
  return all;
}

std::string describe(const Item& i) {
  return std::to_string(i.value) + "@" + std::to_string(i.run) + "." + std::to_string(i.position);
}

// Merges `runs`, stopping once `stop_after` elements are taken, and returns
// the elements taken and the error.
std::vector<Item> merge(const std::vector<std::vector<Item>>& runs, size_t stop_after,
                        size_t fail_at, Error& error) {
  std::vector<const Item*> next;
  std::vector<const Item*> end;
  for (const auto& run : runs) {
    next.push_back(run.data());
    end.push_back(run.data() + run.size());
  }
  std::vector<Item> out;
  error = mergeSortedRuns<Item>(
      next, end, [](const Item& a, const Item& b) { return a.value < b.value ? -1 : a.value > b.value; },
      [&](const Item* at, const Item* run_end, bool& stop) -> Error {
        EXPECT_LT(at, run_end);
        if (out.size() == fail_at) return Error::OutOfMemory;
        out.push_back(*at);
        stop = out.size() == stop_after;
        return Error::ok;
      });
  return out;
}

TEST(MergeSortedRuns, GivesTheStableOrderOfAllRuns) {
  static const struct {
    size_t runs;
    int domain;  // small domains give many ties across runs
  } cases[] = {{0, 5}, {1, 5}, {2, 1}, {2, 3}, {3, 1000}, {7, 2}, {16, 4}, {33, 100}};
  for (const auto& c : cases) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      const auto runs = makeRuns(c.runs, c.domain, seed);
      const std::vector<Item> expected = stableOrder(runs);
      Error error = Error::ok;
      const std::vector<Item> merged = merge(runs, SIZE_MAX, SIZE_MAX, error);
      ASSERT_OK(error);
      ASSERT_EQ(merged.size(), expected.size()) << c.runs << " runs, seed " << seed;
      for (size_t i = 0; i < merged.size(); ++i) {
        ASSERT_EQ(describe(merged[i]), describe(expected[i]))
            << c.runs << " runs, domain " << c.domain << ", seed " << seed << ", at " << i;
      }
    }
  }
}

TEST(MergeSortedRuns, StopsAndFailsWhereTheTakerSays) {
  const auto runs = makeRuns(5, 3, 7);
  const std::vector<Item> expected = stableOrder(runs);
  ASSERT_GT(expected.size(), 10u);
  for (const size_t k : {size_t{1}, size_t{2}, size_t{10}, expected.size()}) {
    Error error = Error::ok;
    const std::vector<Item> taken = merge(runs, k, SIZE_MAX, error);
    ASSERT_OK(error);
    ASSERT_EQ(taken.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(describe(taken[i]), describe(expected[i])) << k;
  }
  Error error = Error::ok;
  const std::vector<Item> taken = merge(runs, SIZE_MAX, 4, error);
  EXPECT_EQ(error, Error::OutOfMemory);
  EXPECT_EQ(taken.size(), 4u);
}

}  // namespace
}  // namespace tavix
