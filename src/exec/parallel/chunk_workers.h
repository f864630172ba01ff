// The worker machinery of every executor that reads one large input with
// several threads: how many workers, the record-aligned ranges they read
// (cut at line ends first, cut exactly when a cut missed a record start),
// the stop flag, worker start and join, the first-error rule, the state a
// thread keeps from one range to the next, the hand-over of ranges in range
// order while later ones still run, and the loop that walks a worker's range
// by positioned reads.
//
// An executor writes the steps of one pass and hands them to
// `runChunkWorkers`: the per-range scan, which runs on a worker thread and
// fills the range's local state, using the state of the thread that reads
// it; optionally the commit, which takes each range in range order as soon
// as it and every range before it are done (so a range's output can leave
// while later ranges are still read); and the merge, which runs on the
// executor's thread once every worker has ended and reads the ranges' and
// threads' states. Everything else (the contexts, the thread body, the
// per-thread states' lifetime, the commit order, the recut, the failed-start
// rule) is here, once.
//
// Ownership and threads: `runChunkWorkers` runs on the executor's thread and
// owns the workers and the threads' states for one pass. Each scan touches
// only its own `ChunkWorker`, its thread's state and the objects its
// executor shares read-only, plus the pass's `WorkerStop` and
// `AnswerBudget`, the only objects several workers touch at once (both
// atomics). Commits never run two at once; each touches the range it is
// given and the objects only commits touch. The merge sees the workers and
// the threads' states only after every thread has been joined.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/chunk_reader.h"
#include "engine/csv/scan_ranges.h"
#include "engine/output/answer_budget.h"
#include "exec/plan/execution_plan.h"
#include "platform/platform.h"

namespace tavix {

// The threads a query may use: the thread option, or the processor count
// when it is 0 (the `threads` the execution plan is asked with).
uint64_t threadsAllowed(uint64_t thread_count_option) noexcept;

// Shared ranges (`ChunkPlan::initShared`): each thread takes at least this
// many ranges and at most kMostRangesPerThread, of about kSharedRangeBytes
// between those bounds. Threads that take their next range when they are
// done with one end together even when some run slower than others (a core
// busy with other work, a slower clock, a range of longer records), where
// one range per thread waits for the slowest; ranges of a few MiB keep the
// cost of a range (a read that fills the buffer, a cut, a local state and
// its merge) far below the time its records take.
inline constexpr uint64_t kFewestRangesPerThread = 4;
inline constexpr uint64_t kMostRangesPerThread = 16;
inline constexpr uint64_t kSharedRangeBytes = uint64_t{4} << 20;

// The number of shared ranges for `threads` threads over a body of
// `body_bytes`: by the bounds above, at most one range per body byte, and
// `threads` itself for one thread.
size_t sharedRangeCount(size_t threads, uint64_t body_bytes) noexcept;

// The ranges the workers of one executor read: the body of an input file,
// [data_start, size) with `size` the file's size at open, cut into one range
// per worker. The first cut is at line ends (`cutRangesAtLineEnds`, reading
// only the bytes around each cut); `runChunkWorkers` cuts exactly
// (`splitIntoScanRanges`) and runs the workers again when the workers show
// that a cut missed a record start. The cuts are read from the file by
// positioned reads. Belongs to the executor's thread; the file must stay
// open while it is used.
class ChunkPlan {
 public:
  // Cuts the body at line ends into one range for each of `workers`
  // threads, the execution plan's worker count (at least 1, at most one per
  // body byte). Returns the read error, EndOfStream (the file holds fewer
  // than `size` bytes) or OutOfMemory.
  [[nodiscard]] Error init(platform::File file, uint64_t size, uint64_t data_start, size_t workers,
                           char delimiter) noexcept;

  // Cuts the body at line ends into about `sharedRangeCount` ranges for
  // `workers` threads (the plan's worker count, as for `init`), which take
  // the ranges one after the other as each is done with its last one.
  // Returns the errors of `init`.
  [[nodiscard]] Error initShared(platform::File file, uint64_t size, uint64_t data_start,
                                 size_t workers, char delimiter) noexcept;

  // Replaces the ranges by ranges cut on true record boundaries. Returns
  // the read error, EndOfStream, OutOfMemory or the start error of a helper
  // thread.
  [[nodiscard]] Error cutExactly() noexcept;

  std::span<const ScanRange> ranges() const noexcept { return ranges_; }
  // The threads that read the ranges: one per range, or fewer when the
  // threads share the ranges.
  size_t threads() const noexcept { return thread_count_; }
  // True once the ranges are cut on true record boundaries.
  bool exact() const noexcept { return exact_; }

  // The bound of every pass's `AnswerBudget` (kMaxResultBytes unless set).
  void setAnswerLimit(uint64_t max_bytes) noexcept { answer_limit_ = max_bytes; }
  uint64_t answerLimit() const noexcept { return answer_limit_; }

 private:
  platform::File file_;
  uint64_t size_ = 0;
  uint64_t data_start_ = 0;
  size_t range_count_ = 0;
  size_t thread_count_ = 0;
  char delimiter_ = ',';
  bool exact_ = false;
  uint64_t answer_limit_ = kMaxResultBytes;
  std::vector<ScanRange> ranges_;
};

// How one worker left its range.
struct ChunkOutcome {
  // The worker stopped before the range's end (an error, a reached LIMIT, a
  // stop request): nothing after this range is used.
  bool ended_early = false;
  // The range's last record ran up to the range's end without an LF that
  // ends it: the next range does not start at a record start.
  bool ran_over = false;
  // The outcome depends on what other workers counted (the shared answer
  // bound), so it stands only if every range was cut exactly.
  bool depends_on_all = false;
};

// Returns whether workers over ranges cut at line ends gave the answer that
// exact ranges give. Ranges are looked at in order; a range's start is a
// record start when every range before it ended on a record boundary, and
// once a range ended early the ranges after it are not used. `outcome(i)` is
// the outcome of range i.
template <typename OutcomeOf>
bool speculativeCutsHold(size_t range_count, OutcomeOf&& outcome) {
  for (size_t i = 0; i < range_count; ++i) {
    const ChunkOutcome o = outcome(i);
    if (o.depends_on_all) return false;
    if (o.ended_early) return true;
    if (o.ran_over && i + 1 < range_count) return false;
  }
  return true;
}

// Tells running workers that the rest of their range is not needed. The
// answer is assembled in range order, so once worker i has failed, or has
// found every row the answer can take, nothing a later worker finds can
// change it: workers after i stop, while workers before i run on (an error
// they meet still comes first in range order, which keeps the answer the same
// from run to run). Safe to use from any number of workers at once.
class WorkerStop {
 public:
  // Workers with an index above `index` may stop.
  void requestAfter(uint64_t index) noexcept {
    uint64_t seen = first_.load(std::memory_order_relaxed);
    while (index < seen && !first_.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
    }
  }

  bool shouldStop(uint64_t index) const noexcept { return first_.load(std::memory_order_relaxed) < index; }

 private:
  std::atomic<uint64_t> first_{UINT64_MAX};
};

// How a worker's pass over its range went. Written by the worker (or, for a
// worker whose thread could not be started, by `runChunkWorkers`), read by
// the merge.
struct ChunkStatus {
  Error error = Error::ok;
  bool stopped = false;   // left the range on a stop request
  bool ran_over = false;  // the last record ran past the range's end
  // The answer is decided within this range (a reached LIMIT, the answer
  // bound passed by the range's own rows): later ranges may stop.
  bool answered = false;
  bool start_failed = false;  // `error` is the start error of the worker's thread
  bool committed = false;     // the pass's commit took the range

  ChunkOutcome outcome() const noexcept {
    ChunkOutcome o;
    o.ended_early = error != Error::ok || stopped || answered;
    o.ran_over = ran_over;
    o.depends_on_all = error == Error::FileTooBig;
    return o;
  }
};

// What one pass of workers shares: the stop flag and the answer bound.
struct ParallelPass {
  WorkerStop stop;
  AnswerBudget budget;
};

// One worker of a pass: its range, its place in range order, its status and
// the pass it belongs to.
struct ChunkWorkerBase {
  ScanRange range;
  uint64_t index = 0;
  // The pass thread that reads this range, in [0, plan.threads()): the
  // index of the thread's state.
  size_t thread = 0;
  ChunkStatus status;
  ParallelPass* pass = nullptr;

  // Whether a worker before this one has decided the answer or failed.
  bool shouldStop() const noexcept { return pass->stop.shouldStop(index); }
  AnswerBudget& budget() const noexcept { return pass->budget; }
};

// A worker with the local state its executor's scan fills. Workers lie side
// by side in one array while their threads write their states, some once
// per record: each starts on a cache line of its own, so that no thread
// writes a line another thread's worker lies on.
template <typename Local>
struct alignas(64) ChunkWorker : ChunkWorkerBase {
  Local local;
};

// The first error in range order, ok when every worker succeeded.
template <typename Worker>
[[nodiscard]] Error firstWorkerError(std::span<const Worker> workers) noexcept {
  for (const Worker& w : workers) TAVIX_TRY(w.status.error);
  return Error::ok;
}

// Writes "Worker thread error: error.<Name>" and a line end to standard error
// under the standard-error lock.
void reportWorkerError(Error error) noexcept;

// Reports the error of every worker that failed while running, in range
// order (a worker whose thread was never started is not reported).
template <typename Worker>
void reportWorkerErrors(std::span<const Worker> workers) noexcept {
  for (const Worker& w : workers) {
    if (w.status.error != Error::ok && !w.status.start_failed) reportWorkerError(w.status.error);
  }
}

// The per-thread state of a pass whose threads keep none.
struct NoThreadState {};

namespace parallel_detail {

template <typename Steps, typename Thread>
concept MakesThreadStates = requires(Steps& steps, std::unique_ptr<Thread>& state) {
  { steps.makeThread(state) } -> std::same_as<Error>;
};

template <typename Steps, typename Local>
concept CommitsRanges = requires(Steps& steps, ChunkWorker<Local>& w) {
  { steps.commit(w) } -> std::same_as<Error>;
};

template <typename Steps>
concept BeginsPasses = requires(Steps& steps) {
  { steps.beginPass() } -> std::same_as<Error>;
};

template <typename Local, typename Thread, typename Steps>
struct PassThreads {
  static constexpr bool kThreadStates = !std::is_same_v<Thread, NoThreadState>;
  static constexpr bool kCommits = CommitsRanges<Steps, Local>;

  PassThreads(std::span<ChunkWorker<Local>> ranges, size_t threads, bool exact_cuts,
              Steps& pass_steps, std::unique_ptr<Thread>* thread_states, bool* range_done) noexcept
      : workers(ranges.data()),
        range_count(ranges.size()),
        shared(threads < ranges.size()),
        exact(exact_cuts),
        steps(&pass_steps),
        states(thread_states),
        done(range_done) {}

  ChunkWorker<Local>* workers;
  size_t range_count;
  bool shared;  // fewer threads than ranges: each takes the next untaken range
  bool exact;   // the ranges are cut on true record boundaries
  Steps* steps;
  std::unique_ptr<Thread>* states;  // by pass thread (with per-thread states)
  bool* done;                       // by range: its scan has ended (with a commit)
  std::atomic<size_t> next_range{0};

  // The commit cursor, guarded by `commit_lock`: the next range to commit,
  // whether a thread is committing, whether commits have ended for the pass.
  platform::Mutex commit_lock;
  size_t next_commit = 0;
  bool committing = false;
  bool commits_ended = false;

  // Whether range `w` ran past its end into a range cut at a line end: the
  // pass will be run again over exact ranges, so the ranges after it are
  // not needed.
  bool missedRecordStart(const ChunkWorker<Local>& w) const noexcept {
    return !exact && w.status.ran_over && w.index + 1 < range_count;
  }

  // The scan of range `w` with the state of `thread`, made first when the
  // thread has none (left null when making it fails).
  Error scanRange(ChunkWorker<Local>& w, size_t thread) {
    if constexpr (!kThreadStates) {
      NoThreadState none;
      return steps->scan(w, none);
    } else {
      std::unique_ptr<Thread>& state = states[thread];
      if (state == nullptr) {
        Error e = Error::ok;
        if constexpr (MakesThreadStates<Steps, Thread>) {
          e = steps->makeThread(state);
        } else {
          state = std::make_unique<Thread>();
        }
        if (e == Error::ok && state == nullptr) e = Error::Unexpected;
        if (e != Error::ok) {
          state.reset();
          return e;
        }
      }
      return steps->scan(w, *state);
    }
  }

  // The scan of one range: the scan's result, or OutOfMemory when a
  // container ran out of memory, becomes the worker's error; a failure, a
  // decided answer or a missed record start lets the workers after it stop.
  // A range that a worker before it has already made useless is not read.
  // Then the commits that the range's end makes possible. Nothing escapes.
  void runRange(ChunkWorker<Local>& w, size_t thread) noexcept {
    w.thread = thread;
    if (w.shouldStop()) {
      w.status.stopped = true;
    } else {
      try {
        w.status.error = scanRange(w, thread);
      } catch (const std::bad_alloc&) {
        w.status.error = Error::OutOfMemory;
      } catch (...) {
        w.status.error = Error::Unexpected;
      }
      if (w.status.error != Error::ok || w.status.answered || missedRecordStart(w))
        w.pass->stop.requestAfter(w.index);
    }
    if constexpr (kCommits) finishRange(w.index);
  }

  // Marks range `k` done and, unless another thread is committing, commits
  // every done range after the last committed one, in range order, the lock
  // released around each commit. A range that failed, stopped or ran past
  // a line-end cut ends the commits of the pass uncommitted, a range that
  // decided the answer ends them once committed, and a failed commit ends
  // them as the range's error.
  void finishRange(size_t k) noexcept {
    commit_lock.lock();
    done[k] = true;
    if (committing) {
      commit_lock.unlock();
      return;
    }
    committing = true;
    while (!commits_ended && next_commit < range_count && done[next_commit]) {
      ChunkWorker<Local>& c = workers[next_commit];
      if (c.status.error != Error::ok || c.status.stopped || missedRecordStart(c)) {
        commits_ended = true;
        break;
      }
      commit_lock.unlock();
      Error e = Error::ok;
      try {
        e = steps->commit(c);
      } catch (const std::bad_alloc&) {
        e = Error::OutOfMemory;
      } catch (...) {
        e = Error::Unexpected;
      }
      commit_lock.lock();
      if (e != Error::ok) {
        c.status.error = e;
        c.pass->stop.requestAfter(c.index);
        commits_ended = true;
        break;
      }
      c.status.committed = true;
      ++next_commit;
      if (c.status.answered) commits_ended = true;
    }
    committing = false;
    commit_lock.unlock();
  }

  // The thread body: range i, or with shared ranges the next untaken range
  // in range order until none is left.
  static void run(void* arg, size_t i) noexcept {
    PassThreads& t = *static_cast<PassThreads*>(arg);
    if (!t.shared) {
      t.runRange(t.workers[i], i);
      return;
    }
    for (;;) {
      const size_t r = t.next_range.fetch_add(1, std::memory_order_relaxed);
      if (r >= t.range_count) return;
      t.runRange(t.workers[r], i);
    }
  }
};

// The steps of the lambda forms of `runChunkWorkers`.
template <typename Local, typename Scan, typename Merge, typename BeginPass>
struct LambdaSteps {
  Scan& scan_range;
  Merge& merge_ranges;
  BeginPass& begin_pass;

  Error scan(ChunkWorker<Local>& w, NoThreadState&) { return scan_range(w); }
  Error merge(std::span<ChunkWorker<Local>> workers, std::span<std::unique_ptr<NoThreadState>>) {
    return merge_ranges(workers);
  }
  Error beginPass() { return begin_pass(); }
};

}  // namespace parallel_detail

// Runs one pass of workers over the plan's ranges and merges their results.
// `steps` (an object of the executor's) has these members, called with
// `W` = ChunkWorker<Local>:
//
//   Error scan(W& w, Thread& t)                               required
//     Reads range `w.index` into `w.local` on a worker thread (one thread
//     per range, or fewer threads that share the ranges as the plan says;
//     all started the one way, `platform::runThreads`), with the state `t`
//     of the thread that reads it.
//   Error merge(std::span<W> workers,
//               std::span<std::unique_ptr<Thread>> threads)   required
//     Runs on the calling thread once every thread has been joined; its
//     error is returned. `threads` holds the threads' states by pass
//     thread, null for a thread that made none (it read no range, or
//     making its state failed); empty without per-thread state. The merge
//     may release them; what is left is destroyed on the calling thread
//     when the pass ends.
//   Error makeThread(std::unique_ptr<Thread>& t)              optional
//     Makes a thread's state into the empty `t`, on that thread, before the
//     scan of the first range it reads (a thread whose first range is
//     stopped makes none). Without it the state is `Thread`
//     default-constructed. A failure (its error, OutOfMemory when it threw
//     std::bad_alloc) is the error of that range, and the state stays null.
//   Error commit(W& w)                                        optional
//     Takes range `w`, once, in range order, as soon as that range and
//     every range before it are done, on whichever worker thread finished
//     the last of them (commits never run two at once, and run while later
//     ranges are still read). A range is not committed, and neither is any
//     range after it, when it failed, stopped, or, over ranges cut at line
//     ends, ran over into the next range (the pass is then run again); a
//     range that decided the answer (`answered`) is the last committed. A
//     commit's error (OutOfMemory when it threw std::bad_alloc) becomes its
//     range's error, and the ranges after it stop. `status.committed` tells
//     the merge which ranges were committed.
//   Error beginPass()                                         optional
//     Runs on the calling thread before every pass, to empty what the
//     workers or the commits fill outside the workers' states (a shared
//     set, the answer written so far), so that a pass run again after a
//     recut starts from nothing.
//
// `Thread` is the per-thread state: made by its own thread (above), kept
// from one range the thread reads to the next, and touched only by that
// thread while the workers run; `NoThreadState` keeps none. Each pass starts
// from fresh workers (`Local` default-constructed) and no thread states.
//
// When the plan's ranges were cut at line ends and a cut missed a record
// start (`speculativeCutsHold`), the pass is dropped before the merge (the
// workers and the threads' states with it, whatever was committed left for
// `beginPass` to empty), the ranges are cut exactly and the pass runs again.
// Once a range has run over its end into the next, the ranges after it stop
// as after a failure: their results are never used (either the pass runs
// again, or a range before it ended the answer).
//
// When the thread of range i cannot be started, the ranges before it run to
// their end, range i fails with the start error (`start_failed` set) and the
// ranges after it never run: the merge's first-error rule in range order
// (`firstWorkerError`, or its own walk in range order) decides, as for any
// failing worker. With shared ranges the threads started take every range,
// and when thread i cannot be started range i fails the same way (its own
// outcome and the outcomes of the ranges after it are then not used, though
// they may have been committed), so a start failure ends the pass with the
// same error in both forms.
template <typename Local, typename Thread = NoThreadState, typename Steps>
[[nodiscard]] Error runChunkWorkers(ChunkPlan& plan, Steps&& steps) {
  using StepsType = std::remove_reference_t<Steps>;
  using Threads = parallel_detail::PassThreads<Local, Thread, StepsType>;
  for (;;) {
    if constexpr (parallel_detail::BeginsPasses<StepsType>) TAVIX_TRY(steps.beginPass());
    const size_t n = plan.ranges().size();
    const size_t thread_count = plan.threads() < n ? plan.threads() : n;
    ParallelPass pass;
    pass.budget.reset(plan.answerLimit());
    std::unique_ptr<ChunkWorker<Local>[]> owned;
    std::unique_ptr<std::unique_ptr<Thread>[]> states;
    std::unique_ptr<bool[]> done;
    try {
      owned.reset(new ChunkWorker<Local>[n]);
      if constexpr (Threads::kThreadStates) states.reset(new std::unique_ptr<Thread>[thread_count]);
      if constexpr (Threads::kCommits) done.reset(new bool[n]());
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    const std::span<ChunkWorker<Local>> workers(owned.get(), n);
    for (size_t i = 0; i < n; ++i) {
      workers[i].range = plan.ranges()[i];
      workers[i].index = i;
      workers[i].pass = &pass;
    }
    Threads threads(workers, thread_count, plan.exact(), steps, states.get(), done.get());
    size_t started = 0;
    const Error start_error = platform::runThreads(thread_count, platform::kWorkerThreadStack,
                                                   &Threads::run, &threads, started);
    if (start_error != Error::ok) {
      // Every started thread has ended: range `started` is no thread's now.
      workers[started].status.error = start_error;
      workers[started].status.start_failed = true;
    }
    if (!plan.exact() &&
        !speculativeCutsHold(n, [&](size_t i) { return workers[i].status.outcome(); })) {
      TAVIX_TRY(plan.cutExactly());
      continue;
    }
    return steps.merge(workers, std::span<std::unique_ptr<Thread>>(
                                    states.get(), Threads::kThreadStates ? thread_count : 0));
  }
}

// The forms for a pass without per-thread state or commits:
// `scan(ChunkWorker<Local>&) -> Error`, `merge(std::span<ChunkWorker<Local>>)
// -> Error` and `begin_pass() -> Error` are the steps above.
template <typename Local, typename Scan, typename Merge, typename BeginPass>
[[nodiscard]] Error runChunkWorkers(ChunkPlan& plan, Scan&& scan, Merge&& merge,
                                    BeginPass&& begin_pass) {
  parallel_detail::LambdaSteps<Local, std::remove_reference_t<Scan>, std::remove_reference_t<Merge>,
                               std::remove_reference_t<BeginPass>>
      steps{scan, merge, begin_pass};
  return runChunkWorkers<Local>(plan, steps);
}

template <typename Local, typename Scan, typename Merge>
[[nodiscard]] Error runChunkWorkers(ChunkPlan& plan, Scan&& scan, Merge&& merge) {
  auto no_begin = []() noexcept { return Error::ok; };
  return runChunkWorkers<Local>(plan, std::forward<Scan>(scan), std::forward<Merge>(merge),
                                no_begin);
}

// Calls `on_line(line, quote_free, line_offset, done)` for every record of
// the worker's range, read from `file` by a `ChunkLineReader`: the line is
// valid until the next call and starts at file offset `line_offset`. Ends at
// the range's end (`status.ran_over` then tells whether its last record ran
// past it), at a stop request (`status.stopped`), after a call that sets
// `done`, or at the first error of the reader or of `on_line`, which it
// returns. The first form reads through `reader`, which a worker reading
// several ranges keeps from one to the next.
template <typename OnLine>
[[nodiscard]] Error forEachChunkLine(ChunkLineReader& reader, platform::File file, char delimiter,
                                     ChunkWorkerBase& worker, OnLine&& on_line) {
  TAVIX_TRY(reader.init(file, worker.range, delimiter));
  for (;;) {
    if (worker.shouldStop()) {
      worker.status.stopped = true;
      return Error::ok;
    }
    FieldSlice line;
    bool got = false;
    bool quote_free = false;
    TAVIX_TRY(reader.next(line, got, quote_free));
    if (!got) {
      worker.status.ran_over = reader.ranOver();
      return Error::ok;
    }
    bool done = false;
    TAVIX_TRY(on_line(line, quote_free, reader.lineOffset(), done));
    if (done) return Error::ok;
  }
}

template <typename OnLine>
[[nodiscard]] Error forEachChunkLine(platform::File file, char delimiter, ChunkWorkerBase& worker,
                                     OnLine&& on_line) {
  ChunkLineReader reader;
  return forEachChunkLine(reader, file, delimiter, worker, std::forward<OnLine>(on_line));
}

}  // namespace tavix
