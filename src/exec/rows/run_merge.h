// The k-way merge of sorted runs: one sequence in order from runs each
// already in order, by a binary heap of the runs keyed by their next
// element. Pure template code on the calling thread; the runs are only read.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/error.h"

namespace tavix {

// Merges the sorted runs [next[i], end[i]) into one sequence and hands each
// element to `take` in merged order. `compare(const T& a, const T& b) -> int`
// is the runs' order as a three-way comparison (negative when a comes first,
// zero for a tie); elements that tie come from the earlier run first, so
// runs that hold consecutive stretches of an input, each in input order,
// merge stably. `take(const T* at, const T* run_end, bool& stop) -> Error`
// gets each element with the rest of its run (to load ahead in it) and sets
// `stop` to end the merge early. Advances next[i] past the elements taken.
// Returns the first error of `take`; may throw std::bad_alloc.
template <typename T, typename Compare, typename Take>
[[nodiscard]] Error mergeSortedRuns(std::span<const T*> next, std::span<const T* const> end,
                                    Compare&& compare, Take&& take) {
  // A min-heap of the runs not yet used up, the run whose next element comes
  // first at the top. The top run gives its element and goes back down the
  // heap from the top in one pass (where popping and pushing it would take
  // two); a used-up run is replaced by the last one, which goes down the same
  // way.
  std::vector<size_t> heap;
  heap.reserve(next.size());
  const auto before = [&](size_t a, size_t b) {
    const int c = compare(*next[a], *next[b]);
    return c != 0 ? c < 0 : a < b;
  };
  const auto siftDown = [&](size_t at) {
    const size_t n = heap.size();
    const size_t run = heap[at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
      if (!before(heap[child], run)) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = run;
  };
  for (size_t i = 0; i < next.size(); ++i)
    if (next[i] != end[i]) heap.push_back(i);
  for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);
  while (!heap.empty()) {
    const size_t run = heap.front();
    bool stop = false;
    TAVIX_TRY(take(next[run], end[run], stop));
    if (stop) break;
    if (++next[run] == end[run]) {
      heap.front() = heap.back();
      heap.pop_back();
      if (heap.empty()) break;
    }
    siftDown(0);
  }
  return Error::ok;
}

}  // namespace tavix
