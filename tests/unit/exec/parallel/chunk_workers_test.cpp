// The worker skeleton every parallel executor runs on: ranges read in order
// give the records of one sequential read, a missed speculative cut is
// answered by an exact recut before the merge, the first error in range
// order wins, and nothing thrown by a scan leaves its thread.
#include "exec/parallel/chunk_workers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_limit.h"
#include "support/scratch_dir.h"

namespace tavix {
namespace {

// The workers of the plan for the thread option: the option, or the
// processor count when it is 0, clamped to the limits and the body's size.
TEST(PlannedWorkers, ClampsToProcessorsLimitsAndBodySize) {
  static const struct {
    uint64_t option;
    uint64_t body;
    size_t expected;
  } cases[] = {
      {5000, 1u << 30, 1024}, {7, 1u << 30, 7}, {8, 3, 3}, {8, 0, 1}, {1, 100, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plannedWorkers(threadsAllowed(c.option), c.body), c.expected) << c.option << " " << c.body;
  }
  EXPECT_EQ(plannedWorkers(threadsAllowed(0), 1u << 30), std::min<size_t>(platform::processorCount(), 1024));
}

TEST(SharedRangeCount, GivesEachThreadSeveralRangesOfAFewMiB) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  static const struct {
    size_t threads;
    uint64_t body;
    size_t expected;
  } cases[] = {
      {1, 1u << 30, 1},        // one thread reads one range
      {8, 1u << 30, 128},      // 16 per thread at most
      {8, 200 * kMiB, 50},     // about 4 MiB each in between
      {8, 11 * kMiB, 32},      // 4 per thread at least
      {2, 40 * kMiB, 10},
      {4, 10, 10},             // never more ranges than body bytes
      {4, 3, 4},               // nor fewer than threads
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharedRangeCount(c.threads, c.body), c.expected) << c.threads << " " << c.body;
  }
}

TEST(SpeculativeCutsHold, ReadsTheOutcomesInRangeOrder) {
  // Each outcome: e = ended early, r = ran over, d = depends on all, . = none.
  static const struct {
    const char* outcomes;
    bool hold;
  } cases[] = {
      {"...", true},  {"r..", false}, {"..r", true},  {".e.", true}, {"er.", true},
      {".re", false}, {"..d", false}, {"e.d", true},  {"", true},
  };
  for (const auto& c : cases) {
    const std::string o = c.outcomes;
    const bool hold = speculativeCutsHold(o.size(), [&](size_t i) {
      ChunkOutcome out;
      out.ended_early = o[i] == 'e';
      out.ran_over = o[i] == 'r';
      out.depends_on_all = o[i] == 'd';
      return out;
    });
    EXPECT_EQ(hold, c.hold) << o;
  }
}

TEST(WorkerStop, LetsOnlyTheWorkersAfterTheEarliestRequestStop) {
  WorkerStop stop;
  EXPECT_FALSE(stop.shouldStop(0));
  stop.requestAfter(5);
  stop.requestAfter(7);  // a later request does not widen the stop
  EXPECT_FALSE(stop.shouldStop(5));
  EXPECT_TRUE(stop.shouldStop(6));
  stop.requestAfter(2);
  EXPECT_FALSE(stop.shouldStop(2));
  EXPECT_TRUE(stop.shouldStop(3));
}

// The lines of a worker's range, kept for the merge.
struct LinesLocal {
  std::vector<std::string> lines;
};

class ChunkWorkersTest : public testing::ScratchDir {
 protected:
  // A body in which a quoted field spans most of the file on quote-free
  // lines, so that the middle cut at a line end falls inside it.
  static std::string quotedBody() {
    std::string s = "h1,h2\n";
    for (int i = 0; i < 10; ++i) s += "a" + std::to_string(i) + ",x\n";
    s += "q,\"start\n";
    for (int i = 0; i < 2000; ++i) s += "inside line " + std::to_string(i) + "\n";
    s += "end\"\n";
    for (int i = 0; i < 10; ++i) s += "b" + std::to_string(i) + ",y\n";
    return s;
  }

  // 4000 short records after a header.
  static std::string numberedBody() {
    std::string s = "h1,h2\n";
    for (int i = 0; i < 4000; ++i) s += std::to_string(i) + ",v\n";
    return s;
  }

  // A table of scans whose range i does what letter i of `actions` says:
  // . succeeds, i fails with InvalidInput, t with TooManyColumns, b throws
  // std::bad_alloc.
  struct ScriptedCase {
    const char* name;
    const char* actions;
    Error expected;
  };
  static Error scriptedScan(const std::string& actions, uint64_t index) {
    switch (actions[index]) {
      case 'i': return Error::InvalidInput;
      case 't': return Error::TooManyColumns;
      case 'b': throw std::bad_alloc();
      default: return Error::ok;
    }
  }

  // Cuts the body after the 6-byte header for `threads` threads: one range
  // per thread, or ranges the threads share.
  static Error cutBody(ChunkPlan& plan, std::string_view bytes, platform::File file,
                       uint64_t threads, bool shared) {
    return shared ? plan.initShared(file, bytes.size(), 6, threads, ',')
                  : plan.init(file, bytes.size(), 6, threads, ',');
  }

  // The records of one sequential read of the body after the header.
  std::vector<std::string> sequentialLines(platform::File file, std::string_view bytes) {
    ChunkLineReader reader;
    EXPECT_EQ(reader.init(file, ScanRange{6, bytes.size()}, ','), Error::ok);
    std::vector<std::string> out;
    for (;;) {
      FieldSlice line;
      bool got = false;
      bool quote_free = false;
      EXPECT_EQ(reader.next(line, got, quote_free), Error::ok);
      if (!got) return out;
      out.emplace_back(line);
    }
  }
};

TEST_F(ChunkWorkersTest, RangesMergedInOrderGiveTheSequentialRecordsAfterARecut) {
  const std::string bytes = quotedBody();
  const platform::File file = fileWith("in.csv", bytes);
  const std::vector<std::string> expected = sequentialLines(file, bytes);
  ASSERT_EQ(expected.size(), 21u);
  for (uint64_t threads : {1, 2, 3, 8, 17}) {
    ChunkPlan plan;
    ASSERT_EQ(plan.init(file, bytes.size(), 6, threads, ','), Error::ok);
    const bool starts_exact = plan.exact();
    std::atomic<int> scans[2] = {0, 0};  // over line-end cuts, over exact cuts
    int merges = 0;
    std::vector<std::string> merged;
    const Error e = runChunkWorkers<LinesLocal>(
        plan,
        [&](ChunkWorker<LinesLocal>& w) {
          scans[plan.exact() ? 1 : 0].fetch_add(1);
          return forEachChunkLine(file, ',', w, [&](FieldSlice line, bool, uint64_t, bool&) {
            w.local.lines.emplace_back(line);
            return Error::ok;
          });
        },
        [&](std::span<ChunkWorker<LinesLocal>> workers) {
          ++merges;
          for (const ChunkWorker<LinesLocal>& w : workers)
            merged.insert(merged.end(), w.local.lines.begin(), w.local.lines.end());
          return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
        });
    ASSERT_EQ(e, Error::ok) << threads;
    EXPECT_FALSE(starts_exact);
    EXPECT_EQ(merges, 1) << threads;
    EXPECT_EQ(merged, expected) << threads;
    // Two workers cut the body in its middle, inside the quoted field: the
    // first pass is dropped and the workers run again over exact ranges
    // (the second range of the first pass may be left unread once the first
    // has run over its end).
    if (threads == 2) {
      EXPECT_TRUE(plan.exact());
      EXPECT_GE(scans[0].load(), 1);
      EXPECT_LE(scans[0].load(), 2);
      EXPECT_EQ(scans[1].load(), 2);
    }
  }
}

// Threads that share ranges take each range once, in any order, and the
// ranges merged in order still give the sequential records, after a recut
// too (many cuts fall inside the long quoted field).
TEST_F(ChunkWorkersTest, SharedRangesMergedInOrderGiveTheSequentialRecords) {
  const std::string bytes = quotedBody();
  const platform::File file = fileWith("in.csv", bytes);
  const std::vector<std::string> expected = sequentialLines(file, bytes);
  for (uint64_t threads : {2, 3, 8}) {
    ChunkPlan plan;
    ASSERT_EQ(plan.initShared(file, bytes.size(), 6, threads, ','), Error::ok);
    ASSERT_EQ(plan.threads(), threads);
    ASSERT_GT(plan.ranges().size(), threads);
    ASSERT_LE(plan.ranges().size(), threads * (kFewestRangesPerThread + 1));
    for (size_t r = 1; r < plan.ranges().size(); ++r)
      ASSERT_EQ(plan.ranges()[r].start, plan.ranges()[r - 1].end) << threads << " " << r;
    // By range: its reads over the line-end cuts, then over the exact cuts.
    std::vector<std::atomic<int>> reads(plan.ranges().size());
    std::vector<std::atomic<int>> exact_reads(plan.ranges().size());
    std::atomic<bool> thread_in_bounds{true};
    std::vector<std::string> merged;
    const Error e = runChunkWorkers<LinesLocal>(
        plan,
        [&](ChunkWorker<LinesLocal>& w) {
          (plan.exact() ? exact_reads : reads)[w.index].fetch_add(1);
          if (w.thread >= threads) thread_in_bounds = false;
          return forEachChunkLine(file, ',', w, [&](FieldSlice line, bool, uint64_t, bool&) {
            w.local.lines.emplace_back(line);
            return Error::ok;
          });
        },
        [&](std::span<ChunkWorker<LinesLocal>> workers) {
          for (const ChunkWorker<LinesLocal>& w : workers)
            merged.insert(merged.end(), w.local.lines.begin(), w.local.lines.end());
          return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
        });
    ASSERT_EQ(e, Error::ok) << threads;
    EXPECT_TRUE(plan.exact()) << threads;
    EXPECT_EQ(merged, expected) << threads;
    EXPECT_TRUE(thread_in_bounds.load()) << threads;
    // At most once over the line-end cuts (a range after one that ran over
    // its end may be left unread), once more over the exact cuts.
    EXPECT_EQ(reads[0].load(), 1) << threads;
    for (size_t r = 0; r < reads.size(); ++r) {
      EXPECT_LE(reads[r].load(), 1) << threads << " " << r;
      EXPECT_EQ(exact_reads[r].load(), 1) << threads << " " << r;
    }
  }
}

// With shared ranges the first error in range order still decides, and the
// ranges after a failed one that no thread has begun are not read.
TEST_F(ChunkWorkersTest, SharedRangesKeepTheFirstErrorInRangeOrder) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  // The 8 ranges of two threads.
  static const ScriptedCase cases[] = {
      {"all succeed", "........", Error::ok},
      {"earliest error", "..t.i..i", Error::TooManyColumns},
      {"error in the first range", "i......t", Error::InvalidInput},
      {"thrown allocation failure", ".....b.i", Error::OutOfMemory},
  };
  for (const auto& c : cases) {
    const std::string actions = c.actions;
    ChunkPlan plan;
    ASSERT_EQ(plan.initShared(file, bytes.size(), 6, 2, ','), Error::ok);
    ASSERT_EQ(plan.ranges().size(), actions.size());
    const Error e = runChunkWorkers<LinesLocal>(
        plan,
        [&](ChunkWorker<LinesLocal>& w) { return scriptedScan(actions, w.index); },
        [&](std::span<ChunkWorker<LinesLocal>> workers) {
          const size_t first_failure = actions.find_first_not_of('.');
          for (size_t i = 0; i < workers.size(); ++i) {
            // A range past the first failing one is either left unread
            // (stopped) or was read before the failure was known.
            if (i > first_failure && workers[i].status.stopped) {
              EXPECT_EQ(workers[i].status.error, Error::ok);
            }
          }
          return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
        });
    EXPECT_EQ(e, c.expected) << c.name;
  }
}

TEST_F(ChunkWorkersTest, TheFirstErrorInRangeOrderWinsAndNothingThrownLeavesAThread) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  static const ScriptedCase cases[] = {
      {"all succeed", "........", Error::ok},
      {"earliest error", ".t.i..i.", Error::TooManyColumns},
      {"error after a success", "...i.t..", Error::InvalidInput},
      {"thrown allocation failure", "..b.i...", Error::OutOfMemory},
  };
  for (const auto& c : cases) {
    const std::string actions = c.actions;
    ChunkPlan plan;
    ASSERT_EQ(plan.init(file, bytes.size(), 6, actions.size(), ','), Error::ok);
    ASSERT_EQ(plan.ranges().size(), actions.size());
    const Error e = runChunkWorkers<LinesLocal>(
        plan,
        [&](ChunkWorker<LinesLocal>& w) { return scriptedScan(actions, w.index); },
        [&](std::span<ChunkWorker<LinesLocal>> workers) {
          for (size_t i = 0; i < workers.size(); ++i) {
            if (actions[i] == 'b') {
              EXPECT_EQ(workers[i].status.error, Error::OutOfMemory);
            }
          }
          return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
        });
    EXPECT_EQ(e, c.expected) << c.name;
  }
}

// A thread's state: the thread that made it, the pass it was made in and
// the ranges it read, in the order it read them.
struct RangesThread {
  std::thread::id maker = std::this_thread::get_id();
  int pass = 0;
  std::vector<uint64_t> ranges;
  ChunkLineReader reader;
};

// Steps that record which thread state read which range, making the states
// themselves when `kMakes`, else leaving it to the skeleton.
template <bool kMakes>
struct RecordingSteps {
  std::atomic<int> made{0};
  std::atomic<bool> made_elsewhere{false};
  std::vector<size_t> thread_of;  // by range, from the merge
  // By thread, from the merge: the ranges its state read; none without a state.
  std::vector<std::optional<std::vector<uint64_t>>> states;

  Error makeThread(std::unique_ptr<RangesThread>& t)
    requires kMakes
  {
    made.fetch_add(1);
    t = std::make_unique<RangesThread>();
    return Error::ok;
  }
  Error scan(ChunkWorker<LinesLocal>& w, RangesThread& t) {
    if (t.maker != std::this_thread::get_id()) made_elsewhere = true;
    t.ranges.push_back(w.index);
    return Error::ok;
  }
  Error merge(std::span<ChunkWorker<LinesLocal>> workers,
              std::span<std::unique_ptr<RangesThread>> threads) {
    for (const ChunkWorker<LinesLocal>& w : workers) thread_of.push_back(w.thread);
    for (const auto& t : threads)
      states.push_back(t != nullptr ? std::optional(t->ranges) : std::nullopt);
    return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
  }
};

// Each thread's state is made on that thread, at its first range, and read
// again for every later range it takes; no range goes without a state.
template <bool kMakes>
void expectStatesKeptByTheirThreads(ChunkPlan& plan, const std::string& what) {
  RecordingSteps<kMakes> steps;
  ASSERT_EQ((runChunkWorkers<LinesLocal, RangesThread>(plan, steps)), Error::ok) << what;
  const size_t n = plan.ranges().size();
  EXPECT_FALSE(steps.made_elsewhere.load()) << what;
  ASSERT_EQ(steps.states.size(), std::min(plan.threads(), n)) << what;
  std::vector<int> reads(n, 0);
  size_t made = 0;
  size_t most = 0;
  for (size_t t = 0; t < steps.states.size(); ++t) {
    const std::optional<std::vector<uint64_t>>& ranges = steps.states[t];
    if (!ranges) continue;
    ++made;
    most = std::max(most, ranges->size());
    EXPECT_TRUE(std::is_sorted(ranges->begin(), ranges->end())) << what;
    for (uint64_t r : *ranges) {
      ++reads[r];
      EXPECT_EQ(steps.thread_of[r], t) << what << ", range " << r;
    }
  }
  for (size_t r = 0; r < n; ++r) EXPECT_EQ(reads[r], 1) << what << ", range " << r;
  if (kMakes) {
    EXPECT_EQ(static_cast<size_t>(steps.made.load()), made) << what;
  }
  // Threads that share more ranges than there are threads keep a state
  // for several of them.
  if (n > plan.threads()) {
    EXPECT_GT(most, 1u) << what;
  }
}

TEST_F(ChunkWorkersTest, EachThreadMakesItsStateAndKeepsItForEveryRangeItReads) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  for (uint64_t threads : {1, 2, 3, 8}) {
    for (bool shared : {false, true}) {
      ChunkPlan plan;
      ASSERT_EQ(cutBody(plan, bytes, file, threads, shared), Error::ok);
      const std::string what =
          std::to_string(threads) + (shared ? " threads sharing ranges" : " threads");
      expectStatesKeptByTheirThreads<true>(plan, what + ", made by the steps");
      expectStatesKeptByTheirThreads<false>(plan, what + ", made by the skeleton");
    }
  }
}

// A state that cannot be made fails the range that needed it, and the first
// error in range order still decides.
TEST_F(ChunkWorkersTest, AThreadStateThatCannotBeMadeFailsItsRange) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  struct FailingSteps {
    std::atomic<int> scans{0};
    Error makeThread(std::unique_ptr<RangesThread>&) { return Error::SystemResources; }
    Error scan(ChunkWorker<LinesLocal>&, RangesThread&) {
      scans.fetch_add(1);
      return Error::ok;
    }
    Error merge(std::span<ChunkWorker<LinesLocal>> workers,
                std::span<std::unique_ptr<RangesThread>> threads) {
      for (const auto& t : threads) EXPECT_EQ(t, nullptr);
      return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
    }
  } steps;
  ChunkPlan plan;
  ASSERT_EQ(plan.init(file, bytes.size(), 6, 4, ','), Error::ok);
  EXPECT_EQ((runChunkWorkers<LinesLocal, RangesThread>(plan, steps)), Error::SystemResources);
  EXPECT_EQ(steps.scans.load(), 0);
}

// Steps whose commits log the ranges they take, a line per pass.
struct CommitLog {
  std::vector<std::string> passes;  // "0123": the ranges committed in each pass, in order

  void beginPass() { passes.emplace_back(); }
  void add(uint64_t index) { passes.back() += static_cast<char>('0' + index); }
  std::string text() const {
    std::string out;
    for (const std::string& p : passes) out += (out.empty() ? "" : "|") + p;
    return out;
  }
};

// Ranges that end in an order of their own are still committed in range
// order, each once, each after every range before it has ended, on a
// worker thread.
TEST_F(ChunkWorkersTest, CommitsFollowRangeOrderWhateverOrderTheRangesEnd) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  const std::thread::id caller = std::this_thread::get_id();
  for (uint64_t threads : {2, 3, 8}) {
    for (bool shared : {false, true}) {
      const std::string what = std::to_string(threads) + (shared ? " sharing" : "");
      ChunkPlan plan;
      ASSERT_EQ(cutBody(plan, bytes, file, threads, shared), Error::ok);
      const size_t n = plan.ranges().size();
      struct OrderSteps {
        size_t n;
        std::thread::id caller;
        std::unique_ptr<std::atomic<bool>[]> ended;
        std::unique_ptr<std::thread::id[]> reader;  // by range: the thread that read it
        std::vector<uint64_t> committed;
        bool early = false;          // a range committed before a range before it ended
        bool on_the_caller = false;  // a commit ran on the calling thread
        bool on_a_later_reader = false;  // a commit ran on a thread that read no range up to it

        Error scan(ChunkWorker<LinesLocal>& w, NoThreadState&) {
          // Later ranges end first: each waits a little longer than the next.
          std::this_thread::sleep_for(std::chrono::microseconds(300 * (n - w.index)));
          reader[w.index] = std::this_thread::get_id();
          ended[w.index].store(true);
          return Error::ok;
        }
        Error commit(ChunkWorker<LinesLocal>& w) {
          const std::thread::id self = std::this_thread::get_id();
          bool read_one = false;
          for (size_t i = 0; i <= w.index; ++i) {
            if (!ended[i].load()) early = true;
            if (reader[i] == self) read_one = true;
          }
          if (self == caller) on_the_caller = true;
          if (!read_one) on_a_later_reader = true;
          committed.push_back(w.index);
          return Error::ok;
        }
        Error merge(std::span<ChunkWorker<LinesLocal>> workers,
                    std::span<std::unique_ptr<NoThreadState>> threads) {
          EXPECT_TRUE(threads.empty());
          for (const ChunkWorker<LinesLocal>& w : workers) EXPECT_TRUE(w.status.committed);
          return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
        }
      } steps{n, caller, std::make_unique<std::atomic<bool>[]>(n),
              std::make_unique<std::thread::id[]>(n), {}};
      ASSERT_EQ(runChunkWorkers<LinesLocal>(plan, steps), Error::ok) << what;
      std::vector<uint64_t> in_order(n);
      for (size_t i = 0; i < n; ++i) in_order[i] = i;
      EXPECT_EQ(steps.committed, in_order) << what;
      EXPECT_FALSE(steps.early) << what;
      EXPECT_FALSE(steps.on_the_caller) << what;
      EXPECT_FALSE(steps.on_a_later_reader) << what;
    }
  }
}

// The first ranges are committed while a later one is still being read: its
// scan waits for their commits, which a pass that committed only once
// every range had ended would never make.
TEST_F(ChunkWorkersTest, RangesAreCommittedWhileLaterRangesAreStillRead) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  struct WaitingSteps {
    std::atomic<uint64_t> committed{0};
    Error scan(ChunkWorker<LinesLocal>& w, NoThreadState&) {
      if (w.index != 3) return Error::ok;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (committed.load() < 3) {
        if (std::chrono::steady_clock::now() > give_up) return Error::WaitTimeOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Error::ok;
    }
    Error commit(ChunkWorker<LinesLocal>&) {
      committed.fetch_add(1);
      return Error::ok;
    }
    Error merge(std::span<ChunkWorker<LinesLocal>> workers, std::span<std::unique_ptr<NoThreadState>>) {
      return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
    }
  } steps;
  ChunkPlan plan;
  ASSERT_EQ(plan.init(file, bytes.size(), 6, 4, ','), Error::ok);
  ASSERT_EQ(plan.ranges().size(), 4u);
  EXPECT_EQ(runChunkWorkers<LinesLocal>(plan, steps), Error::ok);
  EXPECT_EQ(steps.committed.load(), 4u);
}

// Range i does what letter i says: . succeeds, i fails with InvalidInput, b
// throws std::bad_alloc, a decides the answer, r runs over its end (which
// over ranges cut at line ends makes the pass run again over exact ones), c
// succeeds but its commit fails with NoSpaceLeft. Commits stop before the
// first range that failed, or ran over a line-end cut, and after one that
// decided the answer; the ranges after it are never committed.
TEST_F(ChunkWorkersTest, CommitsStopAtTheFirstRangeThatFailsOrRunsOver) {
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  static const struct {
    const char* name;
    const char* actions;
    const char* commits;  // by pass, | between passes
    Error expected;
  } cases[] = {
      {"all succeed", "........", "01234567", Error::ok},
      {"failed scan", "...i.i..", "012", Error::InvalidInput},
      {"failure in the first range", "i.......", "", Error::InvalidInput},
      {"thrown allocation failure", "..b.....", "01", Error::OutOfMemory},
      {"decided answer", "..a.....", "012", Error::ok},
      {"ran over a line-end cut", "....r...", "0123|01234567", Error::ok},
      {"last range ran over", ".......r", "01234567", Error::ok},
      {"failed commit", "...c....", "012", Error::NoSpaceLeft},
  };
  struct ScriptedSteps {
    std::string actions;
    CommitLog log;
    Error beginPass() {
      log.beginPass();
      return Error::ok;
    }
    Error scan(ChunkWorker<LinesLocal>& w, NoThreadState&) {
      switch (actions[w.index]) {
        case 'i': return Error::InvalidInput;
        case 'b': throw std::bad_alloc();
        case 'a': w.status.answered = true; return Error::ok;
        case 'r': w.status.ran_over = true; return Error::ok;
        default: return Error::ok;
      }
    }
    Error commit(ChunkWorker<LinesLocal>& w) {
      if (actions[w.index] == 'c') return Error::NoSpaceLeft;
      log.add(w.index);
      return Error::ok;
    }
    Error merge(std::span<ChunkWorker<LinesLocal>> workers, std::span<std::unique_ptr<NoThreadState>>) {
      for (const ChunkWorker<LinesLocal>& w : workers) {
        const bool logged = log.passes.back().find(static_cast<char>('0' + w.index)) != std::string::npos;
        EXPECT_EQ(w.status.committed, logged) << actions << ", range " << w.index;
        if (actions[w.index] == 'c') {
          EXPECT_EQ(w.status.error, Error::NoSpaceLeft);
        }
        if (w.status.answered) break;
        TAVIX_TRY(w.status.error);
      }
      return Error::ok;
    }
  };
  for (const auto& c : cases) {
    for (bool shared : {false, true}) {
      const std::string what = std::string(c.name) + (shared ? ", shared ranges" : "");
      ChunkPlan plan;
      ASSERT_EQ(cutBody(plan, bytes, file, shared ? 2 : 8, shared), Error::ok);
      ASSERT_EQ(plan.ranges().size(), 8u) << what;
      ScriptedSteps steps{c.actions, {}};
      EXPECT_EQ(runChunkWorkers<LinesLocal>(plan, steps), c.expected) << what;
      EXPECT_EQ(steps.log.text(), c.commits) << what;
    }
  }
}

// A pass dropped for a missed record start takes its workers, its threads'
// states and its commits with it: the pass over exact ranges makes new
// states and commits every range again, from the first, and the records
// committed in order are those of one sequential read.
TEST_F(ChunkWorkersTest, ARecutDropsTheFirstPassWithItsThreadStatesAndCommits) {
  const std::string bytes = quotedBody();
  const platform::File file = fileWith("in.csv", bytes);
  const std::vector<std::string> expected = sequentialLines(file, bytes);
  struct CountedThread : RangesThread {
    explicit CountedThread(std::atomic<int>& live) : live_(live) { live_.fetch_add(1); }
    ~CountedThread() { live_.fetch_sub(1); }
    std::atomic<int>& live_;
  };
  struct RecutSteps {
    platform::File file;
    int pass = 0;
    std::atomic<int> live{0};   // thread states not yet destroyed
    std::vector<int> live_at_begin;
    CommitLog log;
    std::vector<std::string> lines;  // committed, in order
    std::atomic<bool> stale_state{false};

    Error beginPass() {
      live_at_begin.push_back(live.load());
      ++pass;
      log.beginPass();
      lines.clear();
      return Error::ok;
    }
    Error makeThread(std::unique_ptr<CountedThread>& t) {
      t = std::make_unique<CountedThread>(live);
      t->pass = pass;
      return Error::ok;
    }
    Error scan(ChunkWorker<LinesLocal>& w, CountedThread& t) {
      if (t.pass != pass) stale_state = true;
      return forEachChunkLine(t.reader, file, ',', w, [&](FieldSlice line, bool, uint64_t, bool&) {
        w.local.lines.emplace_back(line);
        return Error::ok;
      });
    }
    Error commit(ChunkWorker<LinesLocal>& w) {
      log.add(w.index);
      lines.insert(lines.end(), w.local.lines.begin(), w.local.lines.end());
      return Error::ok;
    }
    Error merge(std::span<ChunkWorker<LinesLocal>> workers, std::span<std::unique_ptr<CountedThread>>) {
      return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
    }
  };
  for (uint64_t threads : {2, 3}) {
    for (bool shared : {false, true}) {
      const std::string what = std::to_string(threads) + (shared ? " sharing" : "");
      ChunkPlan plan;
      ASSERT_EQ(cutBody(plan, bytes, file, threads, shared), Error::ok);
      RecutSteps steps;
      steps.file = file;
      ASSERT_EQ((runChunkWorkers<LinesLocal, CountedThread>(plan, steps)), Error::ok) << what;
      // The middle cuts fall inside the quoted field: one pass dropped.
      ASSERT_EQ(steps.pass, 2) << what;
      EXPECT_TRUE(plan.exact()) << what;
      EXPECT_EQ(steps.live_at_begin, (std::vector<int>{0, 0})) << what;
      EXPECT_EQ(steps.live.load(), 0) << what;
      EXPECT_FALSE(steps.stale_state.load()) << what;
      std::string all;
      for (size_t i = 0; i < plan.ranges().size(); ++i) all += static_cast<char>('0' + i);
      EXPECT_EQ(steps.log.passes.back(), all) << what;
      // The first pass committed at most the ranges before the missed start.
      EXPECT_LT(steps.log.passes.front().size(), all.size()) << what;
      EXPECT_EQ(steps.lines, expected) << what;
    }
  }
}

// Steps that count what a pass did to each range and each thread's state.
struct StartSteps {
  explicit StartSteps(size_t n) : scanned(n) {}
  std::vector<std::atomic<int>> scanned;
  std::vector<bool> committed;
  std::vector<bool> has_state;
  std::vector<ChunkStatus> statuses;

  Error scan(ChunkWorker<LinesLocal>& w, int&) {
    scanned[w.index].fetch_add(1);
    return Error::ok;
  }
  Error commit(ChunkWorker<LinesLocal>&) { return Error::ok; }
  Error merge(std::span<ChunkWorker<LinesLocal>> workers, std::span<std::unique_ptr<int>> threads) {
    for (const ChunkWorker<LinesLocal>& w : workers) statuses.push_back(w.status);
    for (const auto& t : threads) has_state.push_back(t != nullptr);
    return firstWorkerError<ChunkWorker<LinesLocal>>(workers);
  }
};

// Runs a pass of `threads` threads while the address space has room for
// one more thread's stack and no more, and checks the failed-start rules.
// Returns what went against them, empty when nothing did.
std::string passWithAFailedStart(ChunkPlan& plan) {
  const size_t n = plan.ranges().size();
  StartSteps steps(n);
  // Room for one stack, not for two; a cached stack of an ended thread may
  // let one more start.
  const rlim_t room = test::mappedBytes() + platform::kWorkerThreadStack + platform::kWorkerThreadStack / 2;
  rlimit before{};
  if (getrlimit(RLIMIT_AS, &before) != 0) return "getrlimit failed";
  const rlimit limit{room, before.rlim_max};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
  const Error e = runChunkWorkers<LinesLocal, int>(plan, steps);
  if (setrlimit(RLIMIT_AS, &before) != 0) return "setrlimit failed";
  size_t failed = n;
  for (size_t i = 0; i < n; ++i) {
    if (steps.statuses[i].start_failed) {
      if (failed != n) return "two ranges failed to start";
      failed = i;
    }
  }
  if (failed == n) return "every thread started";
  if (failed == 0) return "no thread started";
  if (e != steps.statuses[failed].error || e == Error::ok) return "not the start error";
  const bool shared = plan.threads() < n;
  for (size_t i = 0; i < n; ++i) {
    const ChunkStatus& s = steps.statuses[i];
    if (i < failed && (steps.scanned[i].load() != 1 || !s.committed)) return "a range before it not read";
    // With shared ranges the threads started read every range; otherwise
    // the ranges after the failed one are never read.
    if (i > failed && steps.scanned[i].load() != (shared ? 1 : 0)) return "a range after it read or left";
    if (!shared && i >= failed && s.committed) return "a range from it on committed";
  }
  // Only the threads started made states; with shared ranges a thread
  // started late may find every range taken.
  for (size_t t = 0; t < steps.has_state.size(); ++t) {
    if (steps.has_state[t] && t >= failed) return "a state of a thread never started";
    if (!shared && !steps.has_state[t] && t < failed) return "a thread started made no state";
  }
  return "";
}

// A thread that cannot be started (no address space left for its stack)
// fails its range with the start error, in both forms of the pass, after
// the threads before it have read their ranges.
TEST_F(ChunkWorkersTest, AThreadThatCannotStartFailsThePassWithItsError) {
  if (!test::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bytes = numberedBody();
  const platform::File file = fileWith("in.csv", bytes);
  EXPECT_EXIT(
      {
        std::string fault;
        ChunkPlan per_range;
        if (per_range.init(file, bytes.size(), 6, 6, ',') != Error::ok) fault = "init failed";
        if (fault.empty()) fault = passWithAFailedStart(per_range);
        ChunkPlan shared;
        if (fault.empty() && shared.initShared(file, bytes.size(), 6, 6, ',') != Error::ok)
          fault = "initShared failed";
        if (fault.empty()) fault = passWithAFailedStart(shared);
        std::fprintf(stderr, "%s\n", fault.empty() ? "held" : fault.c_str());
        std::exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "held");
}

}  // namespace
}  // namespace tavix
