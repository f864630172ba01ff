// The execution plan as one table: a statement's shape, what is known of its
// input and the threads allowed, and the whole plan that follows, written
// as "<executor> <source> <access> w<workers> <ranges> <output>[ <join>]".
//
// Shapes are words: stdin joins join_stdin (a joined table is standard
// input) agg (some aggregate) aggs (all aggregates)
// group distinct star scalar (computed, rewrite-blocking) computed (only an
// expression executor serves it) order having csv tab noheader
// count_star keys_only lists limit=N offset=N.
// Facts are words: exec=NAME (the executor asking), fed, bytes=SIZE
// (measured), body=SIZE, groups=N, mixed; a SIZE is a number of
// bytes or of MiB ("10M+1", "8M-1").
#include "exec/plan/execution_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace tavix {
namespace {

// One mebibyte, 1048576 bytes; parseSize multiplies by it for an "M" suffix, and the last test
// builds file sizes from it, so 64 * kMiB is 67108864 bytes.
constexpr uint64_t kMiB = 1 << 20;

// Each name's position is taken as the Executor value: factsOf casts the matching index to
// Executor and describe indexes back by the enum's value. The names must therefore stay in the
// enumeration's order, and the expected plan strings must spell executors exactly as written here.
const char* const kExecutorNames[] = {
    "stdin_group_by", "stdin_global_aggregate", "stdin_sorted", "stdin_distinct_rewrite",
    "stdin_scan",     "join_aggregate",         "join",         "group_by",
    "global_aggregate", "distinct_rewrite",     "streaming",    "large_file",
    "parallel_scan", "parallel_expr",         "refuse_mixed", "refuse_stdin_join"};
// Indexed by the plan's source value in describe, so the order must follow that field's
// enumeration. In the cases "spool" goes with standard input grouped as a file and "join_feed"
// with joined rows fed to an aggregate.
const char* const kSourceNames[] = {"none", "standard_input", "spool", "file", "join_feed"};
// Indexed by the plan's access value. In the cases "streamed" goes with one-pass executors and
// "whole_body" with reading the file at once. "positioned" goes with plans that read by offsets,
// including one-processor grouping past 10 MiB.
const char* const kAccessNames[] = {"none", "streamed", "whole_body", "positioned"};
// Indexed by the plan's ranges value. In the cases "none" goes with one worker and "per_thread"
// with each worker reading its own range. "shared" goes with the grouping, whole-table and join
// executors' workers sharing ranges.
const char* const kRangeNames[] = {"none", "per_thread", "shared"};
// Indexed by the plan's output value; only describe reads these names.
const char* const kOutputNames[] = {"rows", "distinct_keys", "render_parallel",
                                    "render_parallel_offer", "top_rows", "worker_files"};

// Reads a SIZE word: a decimal count, an optional "M" that multiplies it by kMiB, then an optional
// "+N" or "-N" in bytes. For example "10M+1" gives 10*1048576+1 = 10485761, "8M-1" gives 8388607,
// and a bare "3" gives 3 bytes.
uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  // strtoull stops at the first non-digit and leaves end there, so end points at "M", a sign or
  // the terminating null.
  uint64_t n = std::strtoull(text.c_str(), &end, 10);
  // end is moved past the suffix so the sign checks below see the character after "M".
  if (*end == 'M') {
    n *= kMiB;
    ++end;
  }
  // Only one adjustment is read, and nothing after its digits is looked at, since no end pointer
  // is asked for here.
  if (*end == '+') n += std::strtoull(end + 1, nullptr, 10);
  if (*end == '-') n -= std::strtoull(end + 1, nullptr, 10);
  return n;
}

// Turns shape words into a StatementShape, starting from its default values; words may come in any
// order, and a repeated word changes nothing. Some words set two flags: "join_stdin" also sets
// has_joins, "aggs" also sets any_aggregate, and "scalar" also sets computed_select. "tab" and
// "noheader" clear flags rather than set them. An unknown word is a non-fatal test failure and
// parsing goes on.
StatementShape shapeOf(const std::string& words) {
  StatementShape s;
  std::istringstream in(words);
  // Each whitespace-separated word is tried against the chain below in order; the empty shape ""
  // leaves every field at its default.
  for (std::string w; in >> w;) {
    if (w == "stdin") s.from_stdin = true;
    else if (w == "joins") s.has_joins = true;
    else if (w == "join_stdin") s.has_joins = s.joins_stdin = true;
    else if (w == "agg") s.any_aggregate = true;
    else if (w == "aggs") s.any_aggregate = s.all_aggregates = true;
    else if (w == "group") s.has_group_by = true;
    else if (w == "distinct") s.distinct = true;
    else if (w == "star") s.select_star = true;
    else if (w == "scalar") s.scalar_exprs = s.computed_select = true;
    else if (w == "computed") s.computed_select = true;
    else if (w == "order") s.has_order_by = true;
        else if (w == "having") s.has_having = true;
    else if (w == "csv") s.csv_output = true;
    else if (w == "tab") s.comma_delimiter = false;
    else if (w == "noheader") s.header_row = false;
    else if (w == "count_star") s.lone_count_star = true;
    else if (w == "keys_only") s.distinct_keys_only = true;
    else if (w == "lists") s.keeps_lists = true;
    else if (w.rfind("limit=", 0) == 0) s.limit = std::atoi(w.c_str() + 6);
    else if (w.rfind("offset=", 0) == 0) s.offset = std::atoi(w.c_str() + 7);
    else ADD_FAILURE() << "unknown shape word " << w;
  }
  return s;
}

// Turns fact words into InputFacts. "exec=NAME" names the executor already chosen, so the planner
// is asked again over that executor's opened input. "bytes=" also sets measured and "body=" also
// sets body_known, so a case without them, like the shape-only cases with empty facts, leaves both
// flags false.
InputFacts factsOf(const std::string& words) {
  InputFacts f;
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    if (w.rfind("exec=", 0) == 0) {
      // A misspelt executor name fails the case through EXPECT_TRUE but leaves the default
      // executor in place, so planning still runs.
      bool found = false;
      // The search does not stop at a match; the names are distinct, so at most one index is
      // assigned.
      for (size_t i = 0; i < std::size(kExecutorNames); ++i) {
        // substr(5) drops the "exec=" prefix before comparing.
        if (w.substr(5) == kExecutorNames[i]) {
          f.executor = static_cast<Executor>(i);
          found = true;
        }
      }
      EXPECT_TRUE(found) << w;
    } else if (w == "fed") {
      f.fed = true;
    } else if (w.rfind("bytes=", 0) == 0) {
      f.measured = true;
      // substr(6) drops "bytes="; "bytes=5M+1", for example, stores 5242881.
      f.bytes = parseSize(w.substr(6));
    } else if (w.rfind("body=", 0) == 0) {
      f.body_known = true;
      // body_bytes counts the bytes after the header. "body=0" is a file holding only its header,
      // and the cases show a zero or tiny body limiting or refusing workers.
      f.body_bytes = parseSize(w.substr(5));
    } else if (w == "mixed") {
      f.sort_keys_mixed = true;
    } else if (w.rfind("groups=", 0) == 0) {
      // groups is a plain count with no "M" suffix. In the grouping cases 16384 groups is the
      // smallest count rendered on threads, while 16383 renders on one thread.
      f.groups = std::strtoull(w.c_str() + 7, nullptr, 10);
    } else {
      // As in shapeOf, an unknown word is a non-fatal failure and the other words are still
      // applied.
      ADD_FAILURE() << "unknown fact word " << w;
    }
  }
  return f;
}

// Writes a plan as "<executor> <source> <access> w<workers> <ranges> <output>". Each enum field is
// looked up by its value in the tables above and workers is printed in decimal, e.g.
// "parallel_scan file positioned w8 per_thread rows".
std::string describe(const ExecutionPlan& p) {
  std::string out = std::string(kExecutorNames[static_cast<size_t>(p.executor)]) + " " +
                    kSourceNames[static_cast<size_t>(p.source)] + " " +
                    kAccessNames[static_cast<size_t>(p.access)] + " w" +
                    std::to_string(p.workers) + " " + kRangeNames[static_cast<size_t>(p.ranges)] +
                    " " + kOutputNames[static_cast<size_t>(p.output)];
  return out;
}

// Each case plans from a shape, facts and an allowed thread count, then compares the described
// plan. Cases with empty facts choose the executor from the shape alone, while cases with exec=
// model an executor asking again over its opened input. The scan cases pin these thresholds: up to
// 5 MiB (5242880 bytes) streams, and up to 10 MiB (10485760 bytes) reads the large file. Beyond
// that the scan goes parallel once at least two threads are allowed, with workers capped at 1024
// and at one per body byte.
TEST(ExecutionPlan, OneTableOfShapesInputsAndThreads) {
  static const struct {
    const char* what;
    const char* shape;
    const char* facts;
    // The number of threads the planner may use; 1 models a single processor, and the cases show
    // it keeping every scan on one worker.
    uint64_t threads;
    // Compared with describe's output character for character, single spaces included.
    const char* expected;
  } cases[] = {
      // The driver's first question: the executor from the shape alone.
      {"stdin scan", "stdin", "", 8, "stdin_scan standard_input streamed w1 none rows"},
      {"stdin GROUP BY", "stdin group", "", 8, "stdin_group_by spool whole_body w1 none rows"},
      {"stdin aggregates only", "stdin aggs", "", 8,
       "stdin_global_aggregate spool whole_body w1 none rows"},
      {"stdin mixed", "stdin agg", "", 8, "refuse_mixed none none w1 none rows"},
      {"stdin ORDER BY", "stdin order", "", 8, "stdin_sorted spool streamed w1 none rows"},
      {"stdin join", "stdin joins", "", 8, "refuse_stdin_join none none w1 none rows"},
      {"JOIN stdin", "join_stdin", "", 8, "refuse_stdin_join none none w1 none rows"},
      {"JOIN stdin feeding aggregates", "join_stdin aggs group", "", 8,
       "refuse_stdin_join none none w1 none rows"},
      {"stdin DISTINCT plain is rewritten as over a file", "stdin distinct", "", 8,
       "stdin_distinct_rewrite spool whole_body w1 none rows"},
      {"stdin DISTINCT plain with ORDER BY is rewritten too", "stdin distinct order", "", 8,
       "stdin_distinct_rewrite spool whole_body w1 none rows"},
      {"stdin DISTINCT * is the stdin scan", "stdin distinct star", "", 8,
       "stdin_scan standard_input streamed w1 none rows"},
      {"stdin DISTINCT computed is the stdin scan", "stdin distinct scalar", "", 8,
       "stdin_scan standard_input streamed w1 none rows"},
      {"join", "joins", "", 8, "join file streamed w1 none rows"},
      {"join with aggregates only", "joins aggs", "", 8,
       "join_aggregate join_feed none w1 none rows"},
      {"join mixing aggregates and plain items", "joins agg", "", 8,
       "refuse_mixed none none w1 none rows"},
      {"join with GROUP BY", "joins group", "", 8,
       "join_aggregate join_feed none w1 none rows"},
      {"join with GROUP BY and mixed items", "joins group agg", "", 8,
       "join_aggregate join_feed none w1 none rows"},
      {"join with ORDER BY and DISTINCT", "joins distinct order", "", 8,
       "join file streamed w1 none rows"},
      {"GROUP BY", "group", "", 8, "group_by file whole_body w1 none rows"},
      {"GROUP BY wins over mixed items", "group agg", "", 8, "group_by file whole_body w1 none rows"},
      {"aggregates only", "aggs", "", 8, "global_aggregate file whole_body w1 none rows"},
      {"mixed", "agg", "", 8, "refuse_mixed none none w1 none rows"},
      {"DISTINCT plain", "distinct", "", 8, "distinct_rewrite file whole_body w1 none rows"},
      {"DISTINCT * over a large file", "distinct star", "bytes=100M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"DISTINCT computed over a large file", "distinct scalar", "bytes=100M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"DISTINCT over items only the expression executors serve is still rewritten",
       "distinct computed", "", 8, "distinct_rewrite file whole_body w1 none rows"},

      // Scan executors, asked again with the file's size.
      {"5 MiB exactly streams", "", "bytes=5M", 8, "streaming file streamed w1 none rows"},
      {"one byte more reads the large file", "", "bytes=5M+1", 8, "large_file file whole_body w1 none rows"},
      {"10 MiB exactly reads the large file", "", "bytes=10M", 8, "large_file file whole_body w1 none rows"},
      {"over 10 MiB is parallel", "", "bytes=10M+1", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"one processor stays on the large-file executor", "", "bytes=10M+1", 1, "large_file file whole_body w1 none rows"},
      {"two processors suffice", "", "bytes=10M+1", 2,
       "parallel_scan file positioned w2 per_thread rows"},
      {"workers stop at 1024", "", "bytes=64M", 4096,
       "parallel_scan file positioned w1024 per_thread rows"},
      {"and at one per body byte", "", "bytes=64M body=3", 8,
       "parallel_scan file positioned w3 per_thread rows"},
      {"LIMIT 10 is parallel", "limit=10", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"LIMIT 0 is parallel", "limit=0", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"LIMIT with one processor reads the large file", "limit=10", "bytes=64M", 1,
       "large_file file whole_body w1 none rows"},
      {"ORDER BY with small LIMIT is parallel", "order limit=10", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"OFFSET is parallel", "offset=1", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"OFFSET over 5 MiB reads the large file", "offset=1", "bytes=5M+1", 8,
       "large_file file whole_body w1 none rows"},
      {"OFFSET 5 MiB streams", "offset=1", "bytes=5M", 8, "streaming file streamed w1 none rows"},
      {"two ORDER BY keys are parallel", "order limit=10", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"two ORDER BY keys with one processor read the large file", "order limit=10", "bytes=64M", 1,
       "large_file file whole_body w1 none rows"},
      {"computed over 10 MiB is parallel", "computed", "bytes=10M+1", 2,
       "parallel_expr file positioned w2 per_thread rows"},
      {"computed 10 MiB reads the large file", "computed", "bytes=10M", 8, "large_file file whole_body w1 none rows"},
      {"computed 5 MiB streams", "computed", "bytes=5M", 8, "streaming file streamed w1 none rows"},
      {"computed with one processor reads the large file", "computed", "bytes=64M", 1,
       "large_file file whole_body w1 none rows"},
      {"computed with LIMIT is parallel", "computed limit=200000", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"computed with ORDER BY is parallel", "computed order", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"computed with OFFSET is parallel", "computed offset=3", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},
      {"computed DISTINCT is parallel", "computed distinct star", "bytes=64M", 8,
       "parallel_scan file positioned w8 per_thread rows"},

      // The grouping executor over its opened input.
      {"grouping 10 MiB on one thread", "group", "exec=group_by bytes=10M", 8,
       "group_by file whole_body w1 none rows"},
      {"grouping past 10 MiB on workers sharing ranges", "group", "exec=group_by bytes=10M+1", 8,
       "group_by file positioned w8 shared rows"},
      {"grouping past 10 MiB on one processor reads by positioned reads", "group",
       "exec=group_by bytes=10M+1", 1, "group_by file positioned w1 none rows"},
      {"a list aggregate reads one range per thread", "group lists", "exec=group_by bytes=64M",
       8, "group_by file positioned w8 per_thread rows"},
      {"distinct keys on workers", "group keys_only", "exec=group_by bytes=64M", 8,
       "group_by file positioned w8 shared distinct_keys"},
      {"distinct keys on one processor are groups", "group keys_only",
       "exec=group_by bytes=64M", 1, "group_by file positioned w1 none rows"},
      {"the standard-input spool groups as a file", "stdin group", "exec=group_by bytes=64M", 8,
       "group_by spool positioned w8 shared rows"},
      {"many groups are rendered on threads", "group", "exec=group_by bytes=64M groups=16384",
       8, "group_by file positioned w8 shared render_parallel"},
      {"one group fewer is rendered on one thread", "group",
       "exec=group_by bytes=64M groups=16383", 8, "group_by file positioned w8 shared rows"},
      {"rows rendered ahead need the comma", "group tab",
       "exec=group_by bytes=64M groups=16384", 8, "group_by file positioned w8 shared rows"},
      {"ORDER BY renders every group before offering", "group order",
       "exec=group_by bytes=64M groups=16384", 8,
       "group_by file positioned w8 shared render_parallel_offer"},
      {"HAVING without LIMIT too", "group having", "exec=group_by bytes=64M groups=16384", 8,
       "group_by file positioned w8 shared render_parallel_offer"},
      {"HAVING with LIMIT renders as it goes", "group having limit=5",
       "exec=group_by bytes=64M groups=16384", 8, "group_by file positioned w8 shared rows"},
      {"DISTINCT compares each row with the ones before", "group distinct order",
       "exec=group_by bytes=64M groups=16384", 8, "group_by file positioned w8 shared rows"},
      {"OFFSET alone renders as it goes", "group offset=2",
       "exec=group_by bytes=64M groups=16384", 8, "group_by file positioned w8 shared rows"},
      {"ORDER BY's window of 1024 rows is kept in a heap", "group order limit=1000 offset=24",
       "exec=group_by bytes=1M", 8, "group_by file whole_body w1 none top_rows"},
      {"one row more is sorted", "group order limit=1000 offset=25", "exec=group_by bytes=1M", 8,
       "group_by file whole_body w1 none rows"},
      {"LIMIT 0 keeps no heap", "group order limit=0", "exec=group_by bytes=1M", 8,
       "group_by file whole_body w1 none rows"},
      {"DISTINCT sees every row in group order", "group order distinct limit=5",
       "exec=group_by bytes=1M", 8, "group_by file whole_body w1 none rows"},
      {"keys of numbers and texts are sorted", "group order limit=5",
       "exec=group_by bytes=1M mixed", 8, "group_by file whole_body w1 none rows"},
      {"a heap after a parallel scan, whatever the groups", "group order limit=5",
       "exec=group_by bytes=64M groups=20000", 8, "group_by file positioned w8 shared top_rows"},
      {"keys of numbers and texts after it are offered", "group order limit=5",
       "exec=group_by bytes=64M groups=20000 mixed", 8,
       "group_by file positioned w8 shared render_parallel_offer"},
      {"a one-thread scan renders on its thread", "group", "exec=group_by bytes=64M groups=20000",
       1, "group_by file positioned w1 none rows"},
      {"a join feed of 8 MiB feeds workers", "group", "exec=group_by fed bytes=8M", 8,
       "group_by join_feed positioned w8 shared rows"},
      {"a byte less feeds one thread", "group", "exec=group_by fed bytes=8M-1", 8,
       "group_by join_feed none w1 none rows"},
      {"a FROM file of a header alone feeds one thread", "group",
       "exec=group_by fed bytes=64M body=0", 8, "group_by join_feed none w1 none rows"},
      {"a FROM file without header row feeds one thread", "group noheader",
       "exec=group_by fed bytes=64M", 8, "group_by join_feed none w1 none rows"},
      {"a fed list aggregate reads one range per thread", "group lists",
       "exec=group_by fed bytes=64M", 8, "group_by join_feed positioned w8 per_thread rows"},
      {"fed distinct keys are groups", "group keys_only", "exec=group_by fed bytes=64M", 8,
       "group_by join_feed positioned w8 shared rows"},
      {"fed groups are rendered on threads too", "group", "exec=group_by fed bytes=64M groups=16384",
       8, "group_by join_feed positioned w8 shared render_parallel"},

      // The whole-table executor over its opened input.
      {"whole table over a small file", "aggs", "exec=global_aggregate bytes=1M", 8,
       "global_aggregate file whole_body w1 none rows"},
      {"whole table past 10 MiB on workers", "aggs", "exec=global_aggregate bytes=10M+1", 8,
       "global_aggregate file positioned w8 shared rows"},
      {"whole table past 10 MiB on one processor", "aggs", "exec=global_aggregate bytes=10M+1",
       1, "global_aggregate file positioned w1 none rows"},
      {"the executor asking wins over a mixed list", "agg", "exec=global_aggregate bytes=64M", 8,
       "global_aggregate file positioned w8 shared rows"},
      {"count(*) counts on a worker per MiB", "aggs count_star",
       "exec=global_aggregate bytes=3M body=3M", 8, "global_aggregate file positioned w3 shared rows"},
      {"count(*) of a body under 2 MiB counts on one thread", "aggs count_star",
       "exec=global_aggregate bytes=2M body=2M-1", 8,
       "global_aggregate file positioned w1 none rows"},
      {"count(*) on one processor", "aggs count_star", "exec=global_aggregate bytes=64M body=64M",
       1, "global_aggregate file positioned w1 none rows"},
      {"count(*) of a large file", "aggs count_star", "exec=global_aggregate bytes=64M body=64M",
       8, "global_aggregate file positioned w8 shared rows"},
      {"whole table over a join feed", "aggs lists", "exec=global_aggregate fed bytes=8M", 8,
       "global_aggregate join_feed positioned w8 shared rows"},
      {"whole table over the standard-input spool", "stdin aggs",
       "exec=global_aggregate bytes=64M", 8, "global_aggregate spool positioned w8 shared rows"},

      // The join executor over its FROM file.
      {"a CSV join of 8 MiB on workers", "joins csv", "exec=join bytes=8M", 8,
       "join file positioned w8 shared worker_files"},
      {"a byte less on one thread", "joins csv", "exec=join bytes=8M-1", 8,
       "join file streamed w1 none rows"},
      {"JSON on one thread", "joins", "exec=join bytes=64M", 8, "join file streamed w1 none rows"},
      {"LIMIT on one thread", "joins csv limit=5", "exec=join bytes=64M", 8,
       "join file streamed w1 none rows"},
      {"OFFSET on one thread", "joins csv offset=1", "exec=join bytes=64M", 8,
       "join file streamed w1 none rows"},
      {"DISTINCT on one thread", "joins csv distinct", "exec=join bytes=64M", 8,
       "join file streamed w1 none rows"},
      {"ORDER BY on one thread", "joins csv order", "exec=join bytes=64M", 8,
       "join file streamed w1 none rows"},
      {"no header row on one thread", "joins csv noheader", "exec=join bytes=64M", 8,
       "join file streamed w1 none rows"},
      {"a header alone on one thread", "joins csv", "exec=join bytes=64M body=0", 8,
       "join file streamed w1 none rows"},
      {"a one-byte body on one thread", "joins csv", "exec=join bytes=64M body=1", 8,
       "join file streamed w1 none rows"},
      {"one processor on one thread", "joins csv", "exec=join bytes=64M", 1,
       "join file streamed w1 none rows"},

      // Joins feeding aggregates: always in one pass, SELECT * too.
      {"SELECT * goes in one pass", "joins group star", "", 8,
       "join_aggregate join_feed none w1 none rows"},
      {"aggregates go in one pass", "joins aggs", "bytes=1", 8,
       "join_aggregate join_feed none w1 none rows"},
  };
  // EXPECT_EQ rather than ASSERT, so every failing case is reported, each labelled by its what
  // text.
  for (const auto& c : cases) {
    // shapeOf and factsOf may record failures for unknown words but still return a value, so a
    // plan is computed either way.
    const ExecutionPlan plan = planExecution(shapeOf(c.shape), factsOf(c.facts), c.threads);
    EXPECT_EQ(describe(plan), c.expected) << c.what;
  }
}

// The rows of ORDER BY: arriving one at a time (a window of 1024 rows or
// fewer goes to a heap), already held (a heap when the limit is small and
// under a quarter of the rows), and the parallel sorted scan's merge, before
// its workers start, for one worker's range, and once they have ended.
TEST(ExecutionPlan, HowTheRowsOfOrderByAreHeldAndMerged) {
  // window maps this value to nullopt, so a case written with kNone reaches the planners with no
  // limit at all.
  constexpr uint64_t kNone = UINT64_MAX;  // no LIMIT
  // Every other value, 0 included, is passed as a present window; 0 is LIMIT 0 and still counts as
  // a small window.
  auto window = [](uint64_t w) { return w == kNone ? std::nullopt : std::optional<uint64_t>(w); };
  // Any keeping other than top_rows prints as every_row, so the tables only tell a heap from no
  // heap.
  auto keeping = [](RowKeeping k) { return k == RowKeeping::top_rows ? "top_rows" : "every_row"; };

  // Rows arriving one at a time: the cases put the heap boundary at a window of 1024, while 1025
  // and no LIMIT keep every row. In the grouping cases the window is limit plus offset: limit=1000
  // offset=24 gives 1024 and a heap, offset=25 gives 1025 and a sort.
  static const struct {
    uint64_t window;
    const char* expected;
  } arriving[] = {
      {0, "top_rows"},    {1, "top_rows"},         {1024, "top_rows"},
      {1025, "every_row"}, {kNone, "every_row"},
  };
  // The window value is streamed into the failure message to name the case.
  for (const auto& c : arriving)
    EXPECT_EQ(keeping(planArrivingRows(window(c.window))), std::string(c.expected)) << c.window;

  // Rows already held: planHeldRows gets the limit and the row count. The cases fit a heap when
  // the limit is at most 1024 and the rows are at least four times the limit plus one. For
  // example, 5 of 24 is 4×6=24 and takes the heap while 5 of 23 does not, a limit of 1024 needs
  // 4100 rows, and LIMIT 0 needs 4 rows.
  static const struct {
    uint64_t limit;
    uint64_t rows;
    const char* expected;
  } held[] = {
      {5, 24, "top_rows"},     {5, 20, "every_row"},     {5, 23, "every_row"},
      {1024, 4100, "top_rows"}, {1024, 4099, "every_row"},
      {1025, 1u << 30, "every_row"}, {kNone, 1u << 30, "every_row"}, {0, 4, "top_rows"},
      {0, 3, "every_row"},
  };
  for (const auto& c : held) {
    // The failure message names the case as "<limit> of <rows>".
    EXPECT_EQ(keeping(planHeldRows(window(c.limit), c.rows)), std::string(c.expected))
        << c.limit << " of " << c.rows;
  }

  // Indexed by the value planSortedMerge returns, so the order must match that enumeration.
  const char* const kMergeNames[] = {"worker_heaps", "one_heap_again", "sorted_runs", "sort_all"};
  // Facts of a parallel sorted scan given to planSortedMerge; window follows the arriving-rows
  // convention, with kNone for no limit.
  static const struct {
    const char* what;
    uint64_t window;
    bool distinct_before_sort;
    // With one worker, mixed keys keep that worker's heap, and a single sorted run is merged
    // alone.
    size_t workers;
    bool keys_mixed;
    bool runs_unsorted;
    const char* expected;
  } merges[] = {
      {"a small window goes to heaps", 1024, false, 8, false, false, "worker_heaps"},
      {"LIMIT 0 too", 0, false, 8, false, false, "worker_heaps"},
      {"a larger one is gathered and merged as runs", 1025, false, 8, false, false, "sorted_runs"},
      {"so is every row without LIMIT", kNone, false, 8, false, false, "sorted_runs"},
      {"heaps over mixed keys: one heap again", 10, false, 8, true, false, "one_heap_again"},
      {"one worker's heap over mixed keys is that heap", 10, false, 1, true, false,
       "worker_heaps"},
      {"DISTINCT dropping repeats first keeps no heap", 10, true, 8, false, false, "sort_all"},
      {"nor merges runs", kNone, true, 8, false, false, "sort_all"},
      {"mixed keys are sorted at once", kNone, false, 8, true, false, "sort_all"},
      {"as are runs a worker left unsorted", kNone, false, 8, false, true, "sort_all"},
      {"one worker's sorted run is merged alone", kNone, false, 1, false, false, "sorted_runs"},
  };
  // The cases fix the choice. A DISTINCT that drops repeats before the sort, runs a worker left
  // unsorted, or mixed keys without a small window give sort_all. A window of 1024 or less uses
  // worker heaps, which are merged into one heap again when keys are mixed across more than one
  // worker. A larger window, or none, merges sorted runs.
  for (const auto& c : merges) {
    SortedScanFacts f;
    f.window = window(c.window);
    f.distinct_before_sort = c.distinct_before_sort;
    f.workers = c.workers;
    f.keys_mixed = c.keys_mixed;
    f.runs_unsorted = c.runs_unsorted;
    // planSortedMerge's result is cast to an index into kMergeNames.
    EXPECT_EQ(std::string(kMergeNames[static_cast<size_t>(planSortedMerge(f))]), c.expected)
        << c.what;
  }
}

// A scan executor asks with the size of the file it opened and its header:
// one worker per thread allowed, at most one per body byte.
TEST(ExecutionPlan, ScanExecutorsTakeTheirWorkersFromThePlan) {
  // Workers for a scan executor that opened its file. The cases fit min(threads, 1024, bytes -
  // data_start) with at least one worker. For example, 105 bytes from offset 100 leave 5 body
  // bytes and 5 workers, and 100 from 100 leave none and one worker. A body start past the size
  // (200 of 100) also gives one worker.
  static const struct {
    Executor executor;
    uint64_t bytes;
    // Offset where the body begins after the header; 0 models a file whose body starts at its
    // first byte.
    uint64_t data_start;
    uint64_t threads;
    size_t expected;
  } cases[] = {
      {Executor::parallel_scan, 64 * kMiB, 100, 8, 8},
      {Executor::parallel_expr, 64 * kMiB, 100, 8, 8},
      {Executor::parallel_scan, 64 * kMiB, 100, 5000, 1024},
      {Executor::parallel_scan, 105, 100, 8, 5},
      {Executor::parallel_expr, 100, 100, 8, 1},
      {Executor::parallel_scan, 100, 200, 8, 1},
      {Executor::parallel_scan, 64 * kMiB, 0, 1, 1},
  };
  for (const auto& c : cases) {
    // Only the workers field of the returned plan is checked here.
    EXPECT_EQ(planOpenedScan(c.executor, c.bytes, c.data_start, c.threads).workers, c.expected)
        << c.bytes << " bytes from " << c.data_start << " on " << c.threads;
  }
}

}  // namespace
}  // namespace tavix
