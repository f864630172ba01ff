// Putting many keys in output order on several threads: the keys come in
// runs (one per shard of the structure that holds them), each run is sorted
// on a task of its own, and the sorted runs are merged into one list, a
// range of keys per task. Hashes spread the keys evenly over the shards, so
// the largest run's keys at even steps cut every run into ranges of about
// equal size. The order is groupEntryLess (group_order.h); keys are unique,
// so the list is the one a single sort of all keys gives.
//
// Threads: each task fills its own run, then its own part of the list;
// nothing else is written while they run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "exec/group/group_order.h"
#include "exec/parallel/parallel_tasks.h"
#include "exec/rows/run_merge.h"

namespace tavix {

// Keys below which one thread orders them: starting threads costs more than
// sorting this few.
inline constexpr size_t kParallelOrderMinKeys = 16'384;

namespace parallel_order_detail {

// Key ranges per thread of the merge, so a range that happens to be large
// does not leave the other threads idle.
inline constexpr size_t kKeyRangesPerThread = 4;

}  // namespace parallel_order_detail

// Fills `out` (a vector of GroupSortEntry, emptied first) with the `total`
// keys of `run_count` runs in key order: on up to `threads` threads, or on
// this one when there are fewer than kParallelOrderMinKeys keys or threads.
// `collect(size_t run, auto& into)` appends the entries of run `run` to
// `into` (which it may reserve for `into.size()` plus the run's size); with
// threads it runs on many at once, each call for its own run. Returns
// OutOfMemory or the first error of `collect` in run order.
template <typename Entry, typename List, typename Collect>
[[nodiscard]] Error orderRuns(size_t run_count, size_t total, size_t threads, Collect&& collect,
                              List& out) {
  using namespace parallel_order_detail;
  out.clear();
  if (threads < 2 || total < kParallelOrderMinKeys) {
    out.reserve(total);
    for (size_t s = 0; s < run_count; ++s) TAVIX_TRY(collect(s, out));
    sortGroupEntries(out);
    return Error::ok;
  }
  std::vector<std::vector<Entry>> runs(run_count);
  TAVIX_TRY(runParallelTasks(threads, run_count, [&](size_t s) -> Error {
    // Filled apart and moved into place: the runs' own fields lie side by
    // side, and one written per entry next to another thread's would pass
    // their cache line to and fro.
    std::vector<Entry> run;
    TAVIX_TRY(collect(s, run));
    sortGroupEntries(run);
    runs[s] = std::move(run);
    return Error::ok;
  }));
  total = 0;
  for (const std::vector<Entry>& run : runs) total += run.size();
  if (total == 0) return Error::ok;
  const std::vector<Entry>& largest = *std::max_element(
      runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const size_t ranges = std::min(threads * kKeyRangesPerThread, largest.size());
  std::vector<const Entry*> splitters;  // ranges - 1 keys, ascending
  for (size_t r = 1; r < ranges; ++r) splitters.push_back(&largest[r * largest.size() / ranges]);
  out.resize(total);
  const auto less = [](const Entry& a, const Entry& b) { return groupEntryLess(a, b); };
  return runParallelTasks(threads, ranges, [&](size_t r) -> Error {
    // Range r holds the keys at or above splitter r - 1 and below splitter
    // r; its place in `out` is the number of keys below its first splitter.
    std::vector<const Entry*> begin(runs.size());
    std::vector<const Entry*> end(runs.size());
    size_t at = 0;
    for (size_t s = 0; s < runs.size(); ++s) {
      const Entry* first = runs[s].data();
      const Entry* last = first + runs[s].size();
      begin[s] = r == 0 ? first : std::lower_bound(first, last, *splitters[r - 1], less);
      end[s] = r + 1 == ranges ? last : std::lower_bound(begin[s], last, *splitters[r], less);
      at += static_cast<size_t>(begin[s] - first);
    }
    Entry* into = out.data() + at;
    // Keys are unique, so no two entries tie: "not before" is "after".
    return mergeSortedRuns<Entry>(
        begin, end, [](const Entry& a, const Entry& b) { return groupEntryLess(a, b) ? -1 : 1; },
        [&into](const Entry* e, const Entry*, bool&) {
          *into++ = *e;
          return Error::ok;
        });
  });
}

}  // namespace tavix
