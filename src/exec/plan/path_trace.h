// The trace of the paths one query took: which executor answered, on one
// thread or on workers, whether a join fed its rows to the aggregates (and
// was probed again for its own error after they failed), how grouped rows
// were rendered, how the rows of ORDER BY were held and put in order.
// Answers are the same whichever path gives them, so a test that wants to
// know that a large input really ran on workers (or that a join really ran
// in one pass) reads the trace.
//
// A query is traced when its `QueryOptions::trace` points at a `PathTrace`.
// The driver and the executors note each step at the place where they take
// it (not where the plan names it), on the query's own thread; worker
// threads never note. Untraced queries pay one test of a null pointer per
// step, a handful per query.
//
// The exported functions never trace. Tests read the trace of a whole call
// through `queryTraced` (api/traced_query.h), linked from the library's
// static objects; executor tests set `QueryOptions::trace` themselves. Case
// files assert steps by name with `expect path=...` (tests/cases/
// case_runner.cpp).
//
// Step names are "area.path"; every step that runs on worker threads has
// "parallel" in its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavix {

// X(identifier, name): every step a query may note.
#define TAVIX_PATH_STEPS(X)                                                        \
  X(scan_stdin, "scan.stdin")                       /* standard input, streamed */ \
  X(scan_streaming, "scan.streaming")               /* a file, streamed */         \
  X(scan_large_file, "scan.large_file")                     /* a file, one thread */       \
  X(scan_parallel, "scan.parallel")   /* workers over ranges */     \
  X(scan_parallel_expr, "scan.parallel_expr")       /* computed list on workers */ \
  X(stdin_spool, "stdin.spool")                     /* standard input spooled */   \
  X(aggregate_one_thread, "aggregate.one_thread")                                  \
  X(aggregate_parallel, "aggregate.parallel")                                      \
  X(aggregate_count_one_thread, "aggregate.count_one_thread") /* lone count(*) */  \
  X(aggregate_count_parallel, "aggregate.count_parallel")                          \
  X(group_one_thread, "group.one_thread")                                          \
  X(group_parallel, "group.parallel")                                              \
  X(group_distinct_keys, "group.distinct_keys")     /* after group.parallel */     \
  X(group_render_parallel, "group.render_parallel")                                \
  X(group_render_parallel_offer, "group.render_parallel_offer")                    \
  X(group_top_rows, "group.top_rows")       /* ORDER BY's window kept in a heap */ \
  X(join_one_thread, "join.one_thread")                                            \
  X(join_parallel, "join.parallel")                                                \
  X(join_feed, "join.feed")                 /* joined rows fed to the aggregates */\
  /* the aggregates failed: the join probed again, writing nothing */           \
  X(join_probe_again, "join.probe_again")                                          \
  /* ORDER BY's window kept in a heap as the rows arrive, on one thread */      \
  X(rows_top_rows, "rows.top_rows")                                                \
  /* rows already held cut to a small LIMIT through a heap, not sorted */       \
  X(sort_top_rows, "sort.top_rows")                                                \
  /* the parallel sorted scan, once its workers have ended: */                  \
  X(merge_worker_heaps, "merge.worker_heaps")    /* the workers' heaps sorted */   \
  X(merge_one_heap_again, "merge.one_heap_again") /* one heap reads it again */    \
  X(merge_sorted_runs, "merge.sorted_runs")      /* the workers' runs merged */    \
  X(merge_sort_all, "merge.sort_all")            /* every row sorted at once */

enum class PathStep : uint8_t {
#define TAVIX_PATH_STEP_ENUM(id, name) id,
  TAVIX_PATH_STEPS(TAVIX_PATH_STEP_ENUM)
#undef TAVIX_PATH_STEP_ENUM
};

// The step's name ("group.parallel").
std::string_view pathStepName(PathStep step) noexcept;

// Sets `step` to the step named `name`; false for an unknown name.
bool pathStepByName(std::string_view name, PathStep& step) noexcept;

// The steps of one query in the order they were taken. Fixed capacity, no
// allocation while noting: steps past kCapacity are counted as dropped.
// Written by the query's thread only; read once the query has returned.
class PathTrace {
 public:
  static constexpr size_t kCapacity = 32;

  void note(PathStep step) noexcept {
    if (count_ < kCapacity)
      steps_[count_++] = step;
    else
      ++dropped_;
  }

  void clear() noexcept { count_ = dropped_ = 0; }

  std::span<const PathStep> steps() const noexcept { return {steps_, count_}; }
  size_t dropped() const noexcept { return dropped_; }
  bool has(PathStep step) const noexcept;
  // Whether some step ran on worker threads.
  bool anyParallel() const noexcept;

  // The step names separated by single spaces ("join.feed group.parallel").
  std::string text() const;

 private:
  PathStep steps_[kCapacity] = {};
  size_t count_ = 0;
  size_t dropped_ = 0;
};

// Notes `step` in `trace` when the query is traced.
inline void notePath(PathTrace* trace, PathStep step) noexcept {
  if (trace != nullptr) [[unlikely]]
    trace->note(step);
}

}  // namespace tavix
